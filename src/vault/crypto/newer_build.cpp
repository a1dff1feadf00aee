#include "vault/crypto/newer_build.h"

#include <cstdint>
#include <cstring>

#include "core/json.h"
#include "vault/crypto/keyblock.h"
#include "vault/crypto/vault_rows.h"
#include "vault/crypto/wire.h"

namespace zolvet::vault_core {
namespace {

// `v` of an object when it is a non-negative integer.
std::optional<std::uint64_t> version_of(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find("v");
    if (it == value.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

// A quick look at a payload before the full read: false only when the text,
// were it valid JSON, could not be from a newer build (its top-level "v",
// and the "v" of a meta payload's "kdf", are absent, not integers, or not
// above the limit). The staged payloads are mostly long Base64 strings, so
// this skips strings with memchr instead of building the whole value; the
// full read then confirms what this lets through (validity, duplicate keys,
// ranges). Anything unusual (an escaped key, a long number, an odd byte)
// answers true and leaves the decision to the full read.
class NewerScan {
public:
    NewerScan(std::string_view text, bool is_meta) : text_(text), is_meta_(is_meta) {}

    bool may_be_newer() {
        skip_ws();
        if (!eat('{')) return false;  // only objects carry a version
        return object_members(1) == Seen::Maybe;
    }

private:
    // Maybe: defer to the full read. Closed: the object ended and nothing
    // in it is newer. Broken: not JSON, so not newer either.
    enum class Seen { Maybe, Closed, Broken };

    Seen object_members(int depth) {
        skip_ws();
        if (eat('}')) return Seen::Closed;
        for (;;) {
            skip_ws();
            std::optional<std::string_view> key = plain_string();
            if (!key) return Seen::Maybe;
            skip_ws();
            if (!eat(':')) return Seen::Broken;
            skip_ws();
            if (*key == "v") {
                if (version_above(depth == 1 && is_meta_ ? 1u : 2u)) return Seen::Maybe;
            } else if (depth == 1 && is_meta_ && *key == "kdf" && peek() == '{') {
                ++pos_;
                Seen inner = object_members(2);
                if (inner != Seen::Closed) return inner;
            } else if (!skip_value()) {
                return Seen::Maybe;
            }
            skip_ws();
            if (eat(',')) continue;
            return eat('}') ? Seen::Closed : Seen::Broken;
        }
    }

    // After reading the "v" value: true when it is a run of digits above
    // `limit` (or too long to tell cheaply).
    bool version_above(std::uint64_t limit) {
        std::size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
        std::string_view digits = text_.substr(start, pos_ - start);
        if (digits.empty()) return !skip_value();
        char next = peek();
        if (next == '.' || next == 'e' || next == 'E') return !skip_value();  // not an integer
        if (digits.size() > 18) return true;
        std::uint64_t value = 0;
        for (char c : digits) value = value * 10 + std::uint64_t(c - '0');
        return value > limit;
    }

    // The key of a member when it has no escapes.
    std::optional<std::string_view> plain_string() {
        if (!eat('"')) return std::nullopt;
        std::size_t end = text_.find('"', pos_);
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view out = text_.substr(pos_, end - pos_);
        if (out.find('\\') != std::string_view::npos) return std::nullopt;
        pos_ = end + 1;
        return out;
    }

    // Skips one value; false when it cannot (the caller then defers).
    bool skip_value() {
        int depth = 0;
        for (;;) {
            if (pos_ >= text_.size()) return false;
            char c = text_[pos_];
            if (c == '"') {
                if (!skip_string()) return false;
            } else if (c == '{' || c == '[') {
                ++depth;
                ++pos_;
            } else if (c == '}' || c == ']') {
                if (depth == 0) return true;
                --depth;
                ++pos_;
            } else if (c == ',' && depth == 0) {
                return true;
            } else {
                ++pos_;
            }
            if (depth > 256) return false;
        }
    }

    bool skip_string() {
        ++pos_;  // the opening quote
        for (;;) {
            const void* hit = std::memchr(text_.data() + pos_, '"', text_.size() - pos_);
            if (!hit) return false;
            std::size_t end = static_cast<const char*>(hit) - text_.data();
            std::size_t slashes = 0;
            while (end - slashes > pos_ && text_[end - slashes - 1] == '\\') ++slashes;
            pos_ = end + 1;
            if (slashes % 2 == 0) return true;
        }
    }

    void skip_ws() {
        while (pos_ < text_.size() &&
               (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
            ++pos_;
        }
    }
    char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
    bool eat(char c) {
        if (peek() != c) return false;
        ++pos_;
        return true;
    }

    std::string_view text_;
    bool is_meta_;
    std::size_t pos_ = 0;
};

}  // namespace

bool blob_version_is_newer(bool is_meta, std::string_view payload_text) {
    if (!NewerScan(payload_text, is_meta).may_be_newer()) return false;
    std::optional<Json> parsed = try_parse_strict(payload_text);
    if (!parsed) return false;
    std::optional<std::uint64_t> v = version_of(*parsed);
    if (!is_meta) return v && *v > static_cast<std::uint64_t>(kItemPayloadVersionMax);
    if (v && *v > static_cast<std::uint64_t>(kMetaPayloadVersion)) return true;
    auto kdf = parsed->is_object() ? parsed->find("kdf") : parsed->end();
    if (kdf == parsed->end()) return false;
    std::optional<std::uint64_t> kv = version_of(*kdf);
    return kv && *kv > kKdfVersionMax;
}

StagedUpdate staged_requires_update(sync::Connection& conn, const std::optional<std::string>& vault_id) {
    // One pass over the rows that count, instead of a read per staged item:
    // the answer is a set, so the order of the ids does not matter.
    StagedUpdate out;
    sync::Statement st = conn.prepare("SELECT item_id, data, vault_id FROM vault_incoming WHERE deleted = 0");
    while (st.step()) {
        std::string id = st.get<std::string>(0);
        const bool is_meta = id == kMetaItemId;
        if (is_meta ? out.meta : out.items.contains(id)) continue;
        std::optional<std::string> row_vault = st.get<std::optional<std::string>>(2);
        if (vault_id && row_vault && *row_vault != *vault_id) continue;
        if (!blob_version_is_newer(is_meta, st.get<std::string>(1))) continue;
        if (is_meta) {
            out.meta = true;
        } else {
            out.items.insert(std::move(id));
        }
    }
    return out;
}

bool meta_requires_update(const std::optional<MetaRowFields>& meta, sync::Connection& conn) {
    if (meta && meta->kdf) {
        if (std::optional<Json> kdf = try_parse_strict(*meta->kdf)) {
            std::optional<std::uint64_t> v = version_of(*kdf);
            if (v && *v > kKdfVersionMax) return true;
        }
    }
    StagedUpdate staged = staged_requires_update(conn, meta ? std::optional<std::string>(meta->vault_id) : std::nullopt);
    return staged.meta || !staged.items.empty();
}

}  // namespace zolvet::vault_core
