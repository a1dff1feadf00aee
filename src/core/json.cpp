#include "core/json.h"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include <cstring>
#include <unordered_map>
#include <vector>

#include "core/json_lenient.h"
#include "core/json_string.h"
#include "core/utf8.h"
#include "core/white_space.h"

namespace zolvet {
namespace {

// SAX consumer that builds the value itself so it can see every key and
// every number exactly as written.
class StrictBuilder : public nlohmann::json_sax<Json> {
public:
    // Strict: the stored-data reader. Request: the reader of values that
    // arrive with a call (see parse_request_json). Lenient: the library's own
    // reading (see parse_lenient).
    enum class Mode { Strict, Request, Lenient };

    explicit StrictBuilder(StrictLimits limits, Mode mode = Mode::Strict, std::size_t enclosing = 0)
        : limits_(limits), mode_(mode), enclosing_(enclosing) {}

    bool null() override { return put(Json(nullptr)); }
    bool boolean(bool v) override { return put(Json(v)); }
    bool number_integer(number_integer_t v) override { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t& text) override {
        // nlohmann reports integers that overflow 64 bits as floats; the text
        // tells them apart from real fractions.
        if (mode_ == Mode::Strict && !limits_.wide_integers_as_floats &&
            text.find_first_of(".eE") == string_t::npos) {
            fail("integer out of range: " + text);
            return false;
        }
        return put(Json(v));
    }
    bool string(string_t& v) override {
        take_long(v);
        return put(Json(std::move(v)));
    }
    bool binary(binary_t&) override {
        fail("binary values are not JSON");
        return false;
    }
    bool start_object(std::size_t) override { return open(Json::object()); }
    bool key(string_t& k) override {
        take_long(k);
        auto& seen = keys_.back();
        const auto [at, is_new] = seen.try_emplace(k, stack_.back()->size());
        pending_is_new_ = is_new;
        pending_index_ = at->second;
        if (!pending_is_new_) {
            if (mode_ == Mode::Request) {
                // The value goes on being read; the caller refuses it.
                if (!duplicate_) duplicate_ = k;
            } else if (mode_ == Mode::Strict) {
                fail("duplicate key \"" + k + "\"");
                return false;
            }
        }
        pending_key_ = std::move(k);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        // The library quotes the bytes it last read, which need not be UTF-8;
        // the text ends up in errors that are sent on as JSON.
        fail(utf8_lossy(ex.what()));
        return false;
    }

    // The long strings of the text, decoded already; the text read holds
    // each as "" (see LongStrings).
    void give_long(std::vector<std::pair<std::size_t, std::string>>* decoded) { long_ = decoded; }

    Json take() { return std::move(root_); }
    const std::string& error() const { return error_; }
    std::optional<std::string> take_duplicate() { return std::move(duplicate_); }

private:
    // Keys and string values come in the text's order; the one numbered as
    // the next long string takes its decoded text.
    void take_long(string_t& s) {
        if (long_ && next_long_ < long_->size() && (*long_)[next_long_].first == strings_seen_) {
            s = std::move((*long_)[next_long_].second);
            ++next_long_;
        }
        ++strings_seen_;
    }
    bool put(Json v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return true;
        }
        Json& top = *stack_.back();
        if (top.is_object()) {
            member_slot(top) = std::move(v);
        } else {
            top.push_back(std::move(v));
        }
        return true;
    }
    // The slot of the pending key in `object`. A key not seen before in this
    // object is appended at the end without a search (the key-ordered map
    // would look through every member first, which makes a wide object
    // quadratic); a repeated one replaces the earlier value in its place,
    // found by the index its first appearance noted, for the same reason.
    Json& member_slot(Json& object) {
        auto& members = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
        if (!pending_is_new_) return members[pending_index_].second;
        members.emplace_back(std::move(pending_key_), nullptr);
        return members.back().second;
    }
    bool open(Json container) {
        if (enclosing_ + stack_.size() >= limits_.max_depth) {
            fail(fmt::format("nesting deeper than {} levels", limits_.max_depth));
            return false;
        }
        Json* slot;
        if (stack_.empty()) {
            root_ = std::move(container);
            slot = &root_;
        } else {
            Json& top = *stack_.back();
            if (top.is_object()) {
                slot = &member_slot(top);
                *slot = std::move(container);
            } else {
                top.push_back(std::move(container));
                slot = &top.back();
            }
        }
        stack_.push_back(slot);
        keys_.emplace_back();
        return true;
    }
    bool close() {
        stack_.pop_back();
        keys_.pop_back();
        return true;
    }
    void fail(std::string message) {
        if (error_.empty()) error_ = std::move(message);
    }

    StrictLimits limits_;
    Mode mode_;
    std::size_t enclosing_;  // levels around the value read, counted against the limit
    std::optional<std::string> duplicate_;
    Json root_;
    std::vector<Json*> stack_;
    // Per open object: each key read so far, and its member's place.
    std::vector<std::unordered_map<std::string, std::size_t>> keys_;
    std::string pending_key_;
    bool pending_is_new_ = true;
    std::size_t pending_index_ = 0;
    std::string error_;
    std::vector<std::pair<std::size_t, std::string>>* long_ = nullptr;
    std::size_t next_long_ = 0;
    std::size_t strings_seen_ = 0;
};

// The library's lexer reads a string a byte at a time (about 100 MB/s), so
// a Base64 payload of a frame or a message costs milliseconds a piece. Long
// strings are found and decoded first, at memory speed, and the library
// reads the rest of the text with each of them as "". A valid text reads as
// before: JSON's tokens are found left to right, a quote outside a string
// always starts one, and the decoding checks what the lexer would. A text
// that does not read so is left to the library whole, whose words its
// error keeps.
constexpr std::size_t kLongString = 16 * 1024;

struct LongStrings {
    std::string rest;  // the text with each long string as ""
    // (number of the string token in the text, counting keys, from 0; its value)
    std::vector<std::pair<std::size_t, std::string>> decoded;
};

std::optional<LongStrings> take_long_strings(std::string_view text) {
    if (text.size() < kLongString) return std::nullopt;
    LongStrings out;
    // Where each long string's body lies in the text. The rest is put
    // together once all are known, in a block of its own size: a room sized
    // on the first long string would be near the text's size when several
    // follow, and the whole of it wiped when it is given back.
    std::vector<std::pair<std::size_t, std::size_t>> bodies;
    std::size_t long_bytes = 0;
    std::size_t number = 0;
    for (std::size_t at = text.find('"'); at != std::string_view::npos; at = text.find('"', at), ++number) {
        const std::size_t end = json_string_end(text, at);
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view body = text.substr(at + 1, end - at - 2);
        if (body.size() >= kLongString) {
            std::string value;
            value.reserve(body.size());
            try {
                if (decode_json_string_body(body, value) != body.size()) return std::nullopt;
            } catch (const JsonParseError&) {
                return std::nullopt;
            }
            // Escapes decode to less than their text (\u0041 to one byte):
            // the value is not left holding room for six times its length.
            if (value.size() < value.capacity() / 2) value.shrink_to_fit();
            out.decoded.emplace_back(number, std::move(value));
            bodies.emplace_back(at + 1, end - 1);
            long_bytes += body.size();
        }
        at = end;
    }
    if (out.decoded.empty()) return std::nullopt;
    out.rest.reserve(text.size() - long_bytes);
    std::size_t copied = 0;  // text[copied, ...) not yet in out.rest
    for (const auto& [from, to] : bodies) {
        out.rest.append(text.substr(copied, from - copied));
        copied = to;
    }
    out.rest.append(text.substr(copied));
    return out;
}

// Reads `text` into `builder`: its long strings first when it has any (the
// builder is then made afresh by `make` for the whole text, should the rest
// not read). False when the text does not read.
template <class Make>
bool read_json(std::string_view text, StrictBuilder& builder, Make make) {
    if (std::optional<LongStrings> found = take_long_strings(text)) {
        builder.give_long(&found->decoded);
        const std::string& rest = found->rest;
        if (Json::sax_parse(rest.begin(), rest.end(), &builder, nlohmann::detail::input_format_t::json, true)) {
            return true;
        }
        builder = make();
    }
    return Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
}

bool is_integer(const Json& v) { return v.is_number_integer(); }

}  // namespace

std::string request_reader_text(std::string_view message) {
    if (message.empty()) return "invalid JSON";
    if (message.starts_with("[json.exception.")) {
        std::size_t close = message.find("] ");
        if (close != std::string_view::npos) message.remove_prefix(close + 2);
    }
    std::size_t excerpt = message.find("; last read");
    if (excerpt != std::string_view::npos) message = message.substr(0, excerpt);
    // A number too large for a double is quoted whole after "parsing": it
    // is the sender's text as much as any excerpt.
    std::size_t quoted = message.find(" parsing '");
    if (quoted != std::string_view::npos) message = message.substr(0, quoted);
    return std::string(message);
}

// The library's lexer takes a NUL byte for the end of the input and would
// accept whatever follows it; no JSON text holds a raw NUL.
void refuse_nul(std::string_view text) {
    if (std::size_t at = text.find('\0'); at != std::string_view::npos) {
        throw JsonParseError(fmt::format("syntax error: NUL byte at offset {}", at));
    }
}

Json parse_strict(std::string_view text, StrictLimits limits) {
    refuse_nul(text);
    StrictBuilder builder(limits);
    bool ok = read_json(text, builder, [&] { return StrictBuilder(limits); });
    if (!ok) {
        throw JsonParseError(builder.error().empty() ? "invalid JSON" : builder.error());
    }
    return builder.take();
}

std::optional<Json> try_parse_strict(std::string_view text, StrictLimits limits) {
    try {
        return parse_strict(text, limits);
    } catch (const JsonParseError&) {
        return std::nullopt;
    }
}

RequestJson parse_request_json(std::string_view text, std::size_t enclosing_levels) {
    refuse_nul(text);
    StrictBuilder builder({}, StrictBuilder::Mode::Request, enclosing_levels);
    bool ok = read_json(text, builder,
                        [&] { return StrictBuilder({}, StrictBuilder::Mode::Request, enclosing_levels); });
    if (!ok) throw JsonParseError(request_reader_text(builder.error()));
    return {builder.take(), builder.take_duplicate()};
}

std::optional<Json> parse_lenient(std::string_view text) {
    static constexpr StrictLimits kLimits{.max_depth = kLenientMaxDepth};
    StrictBuilder builder(kLimits, StrictBuilder::Mode::Lenient);
    // The library's lexer ends its input at a NUL byte between tokens; such
    // a text is read by that lexer alone, as the library reads it.
    const bool ok = text.find('\0') != std::string_view::npos
                        ? Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true)
                        : read_json(text, builder, [] { return StrictBuilder(kLimits, StrictBuilder::Mode::Lenient); });
    if (!ok) return std::nullopt;
    return builder.take();
}

bool json_equal(const Json& a, const Json& b) {
    if (is_integer(a) && is_integer(b)) {
        if (a.is_number_unsigned() && b.is_number_unsigned()) {
            return a.get<std::uint64_t>() == b.get<std::uint64_t>();
        }
        if (a.is_number_unsigned() || b.is_number_unsigned()) {
            const Json& u = a.is_number_unsigned() ? a : b;
            const Json& s = a.is_number_unsigned() ? b : a;
            std::int64_t sv = s.get<std::int64_t>();
            return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
        }
        return a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    if (a.type() != b.type()) return false;
    switch (a.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::boolean: return a.get<bool>() == b.get<bool>();
    case Json::value_t::number_float: return a.get<double>() == b.get<double>();
    case Json::value_t::string: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case Json::value_t::array: {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!json_equal(a[i], b[i])) return false;
        }
        return true;
    }
    case Json::value_t::object: {
        if (a.size() != b.size()) return false;
        constexpr std::size_t kSearchUpTo = 16;
        if (b.size() <= kSearchUpTo) {
            for (auto it = a.begin(); it != a.end(); ++it) {
                auto other = b.find(it.key());
                if (other == b.end() || !json_equal(it.value(), *other)) return false;
            }
            return true;
        }
        // The key-ordered object searches member by member: wide objects
        // are compared through an index instead.
        std::unordered_map<std::string_view, const Json*> members;
        members.reserve(b.size());
        for (auto it = b.begin(); it != b.end(); ++it) members.emplace(it.key(), &it.value());
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = members.find(it.key());
            if (other == members.end() || !json_equal(it.value(), *other->second)) return false;
        }
        return true;
    }
    case Json::value_t::binary: return a.get_binary() == b.get_binary();
    default: return false;
    }
}

namespace {

// True when the 8 bytes hold one that a JSON string cannot carry as is: a
// control character, '"', '\\', or a byte of a multi-byte sequence (which
// must be checked). A false alarm only sends the bytes to the careful path.
bool has_special_byte(std::uint64_t w) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    auto has_byte = [&](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
    std::uint64_t below_space = (w - 0x20 * kOnes) & ~w & kHigh;
    return (w & kHigh) | below_space | has_byte(w ^ ('"' * kOnes)) | has_byte(w ^ ('\\' * kOnes));
}

bool is_special_byte(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x80; }

// The string as the library writes it (short escapes, other control
// characters as lower-case \u00xx, UTF-8 as is), copying runs of plain bytes
// at once: terminal output and large bodies pass through here.
template <class Out>
void append_string(Out& out, const std::string& s) {
    out.push_back('"');
    const char* p = s.data();
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        std::size_t start = i;
        for (std::uint64_t w; i + 8 <= n; i += 8) {
            std::memcpy(&w, p + i, sizeof w);
            if (has_special_byte(w)) break;
        }
        while (i < n && !is_special_byte(static_cast<unsigned char>(p[i]))) ++i;
        out.append(p + start, i - start);
        if (i == n) break;
        auto c = static_cast<unsigned char>(p[i]);
        if (c >= 0x80) {
            char32_t cp = 0;
            std::size_t len = detail::decode_utf8_at(s, i, cp);
            if (len == 0) {
                // Malformed: let the library throw its own error for it.
                (void)Json(s).dump(-1, ' ', false, nlohmann::detail::error_handler_t::strict);
                throw JsonParseError("invalid UTF-8 in string");
            }
            out.append(p + i, len);
            i += len;
            continue;
        }
        if constexpr (std::is_same_v<Out, std::string>) {
            append_json_escape(out, c);
        } else {
            std::string escape;  // a few bytes, within the object itself
            append_json_escape(escape, c);
            out.append(escape.data(), escape.size());
        }
        ++i;
    }
    out.push_back('"');
}

template <class Out>
void append_compact(Out& out, const Json& value) {
    switch (value.type()) {
    case Json::value_t::object: {
        out.push_back('{');
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) out.push_back(',');
            first = false;
            append_string(out, it.key());
            out.push_back(':');
            append_compact(out, it.value());
        }
        out.push_back('}');
        return;
    }
    case Json::value_t::array: {
        out.push_back('[');
        bool first = true;
        for (const auto& element : value) {
            if (!first) out.push_back(',');
            first = false;
            append_compact(out, element);
        }
        out.push_back(']');
        return;
    }
    case Json::value_t::string: append_string(out, value.get_ref<const std::string&>()); return;
    default: {
        std::string scalar = value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::strict);
        out.append(scalar.data(), scalar.size());
        return;
    }
    }
}

}  // namespace

std::string to_compact(const Json& value) {
    std::string out;
    append_compact(out, value);
    return out;
}

WipedString to_compact_wiped(const Json& value) {
    WipedString out;
    append_compact(out, value);
    return out;
}

void wipe_json_strings(Json& value) {
    if (value.is_string()) {
        std::string& text = value.get_ref<std::string&>();
        text.resize(text.capacity());  // within the buffer: no new allocation
        OPENSSL_cleanse(text.data(), text.size());
        text.clear();
    } else if (value.is_structured()) {
        for (auto& element : value) wipe_json_strings(element);
    }
}

std::string describe_json_kind(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
    case Json::value_t::string: return fmt::format("string \"{}\"", value.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
    }
}

void append_json_escape(std::string& out, unsigned char c) {
    static constexpr char kHexDigits[] = "0123456789abcdef";
    switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            out += "\\u00";
            out.push_back(kHexDigits[c >> 4]);
            out.push_back(kHexDigits[c & 0xF]);
    }
}

}  // namespace zolvet
