/*
 * Derives the searchable index stored with an item's metadata, and checks text meant for JSON
 * object columns. The index starts as a copy of the metadata without the reserved keys, gains
 * members chosen by the item's type from the decrypted data, and is padded at the end. Lookups go
 * through helpers that treat absent, non-string and blank values alike, which is why odd input
 * gives nulls or empty lists and not an error.
 */
#include "vault/crypto/envelope.h"

#include <array>
#include <string>

#include "core/error.h"
#include "vault/crypto/json_detail.h"
#include "vault/crypto/unicode.h"
#include "vault/crypto/wire.h"

namespace zolvet::vault_core {
namespace {

// Names the index owns. Dropping them from incoming metadata keeps old values out: an item that is
// no longer a password would otherwise carry its former "u" and "un" along.
constexpr std::array<std::string_view, 8> kReservedKeys = {"f", "u", "l", "sv", "un", "tk", "pk", "pad"};

bool is_reserved(std::string_view key) {
    for (auto k : kReservedKeys)
        if (k == key) return true;
    return false;
}

// The text with White_Space code points removed from both ends.
std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!is_white_space(next_code_point(text, next))) break;
        begin = next;
    }
    std::size_t end = begin;
    // Trailing space is found by walking forward, as code points vary in byte length. The end
    // moves past each code point that is not white space, so "  a b " begins at 2, ends at 5 and
    // yields "a b".
    for (std::size_t pos = begin; pos < text.size();) {
        char32_t c = next_code_point(text, pos);
        if (!is_white_space(c)) end = pos;
    }
    return text.substr(begin, end - begin);
}


// The string member when its trimmed form is not empty.
const std::string* present(const Json& data, std::string_view key) {
    // Returns the untrimmed string, and the pointer is good only while `data` lives and is
    // unchanged.
    const Json* v = find_member(data, key);
    if (!v || !v->is_string()) return nullptr;
    const std::string& s = v->get_ref<const std::string&>();
    return trim_white_space(s).empty() ? nullptr : &s;
}

Json trimmed_or_null(const Json& data, std::string_view key) {
    const std::string* s = present(data, key);
    return s ? Json(std::string(trim_white_space(*s))) : Json(nullptr);
}

}  // namespace

Json build_item_index(const Json& meta, const Json& data) {
    Json out = Json::object();
    if (meta.is_object()) {
        for (auto it = meta.begin(); it != meta.end(); ++it) {
            if (!is_reserved(it.key())) out[it.key()] = it.value();
        }
    }
    // Metadata with no string "type" is handled as "custom", which matches neither branch below
    // and gets only "sv" and "f".
    std::string type = "custom";
    if (const Json* t = find_member(meta, "type"); t && t->is_string()) type = t->get<std::string>();

    out["sv"] = kItemIndexVersion;
    if (type == "passkey") {
        Json urls = Json::array();
        if (const std::string* rp = present(data, "rpId")) urls.push_back("https://" + std::string(trim_white_space(*rp)));
        out["u"] = std::move(urls);
        out["un"] = trimmed_or_null(data, "userName");
        out["pk"] = 1;
        out["l"] = trimmed_or_null(data, "loginId");
    } else if (type == "password") {
        Json urls = Json::array();
        // The address and user name of a password go in exactly as typed, while the passkey fields
        // above are trimmed.
        if (const std::string* url = present(data, "url")) urls.push_back(*url);
        out["u"] = std::move(urls);
        const std::string* user = present(data, "username");
        out["un"] = user ? Json(*user) : Json(nullptr);
        // Records only whether a one-time code is set; its value stays out of the index.
        out["tk"] = present(data, "totp") != nullptr;
        const Json* passkeys = find_member(data, "passkeys");
        out["pk"] = passkeys && passkeys->is_array() ? passkeys->size() : 0;
    }
    out["f"] = trimmed_or_null(data, "folder");
    // Padding comes last so that it is computed over the finished set of members.
    return pad_payload_json(std::move(out));
}

void check_json_object_column(std::string_view column, std::string_view text) {
    check_json_object_column("vault_meta", column, text);
}

void check_json_object_column(std::string_view table, std::string_view column, std::string_view text) {
    std::string label = std::string(table) + "." + std::string(column);
    Json value;
    try {
        value = parse_vault_json(text);
    } catch (const JsonParseError& e) {
        throw Error(label + " is not valid JSON: " + e.what());
    }
    // Valid JSON such as [] or 3 parses but is still refused here.
    if (!value.is_object()) {
        throw Error(label + " must be a JSON object (its DEFAULT is '{}'), got: " + std::string(text));
    }
}

}  // namespace zolvet::vault_core
