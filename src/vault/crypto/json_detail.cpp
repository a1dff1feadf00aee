/*
 * Reads vault JSON and turns each refusal into a message that can be shown. Parsing goes through
 * the strict reader, with its messages cut down before they are rethrown. The typed readers build
 * on one member lookup and one integer check, and add the field's name to what those report.
 * Callers therefore meet JsonParseError for bad text and JsonReadError for a missing or unsuitable
 * member.
 */
#include "vault/crypto/json_detail.h"

#include <fmt/format.h>

#include <limits>

namespace zolvet::vault_core {

std::string parse_error_detail(const std::exception& e) {
    std::string_view msg = e.what();
    if (msg.starts_with("[json.exception.")) {
        std::size_t close = msg.find("] ");
        if (close != std::string_view::npos) msg.remove_prefix(close + 2);
    }
    // The first phrase marks where an echo of the input begins, so all from there on is dropped.
    // For the other two, only the phrase itself is kept: "integer out of range: 123" becomes
    // "integer out of range".
    for (std::string_view cut : {std::string_view("; last read"), std::string_view("integer out of range"),
                                 std::string_view("duplicate key")}) {
        std::size_t at = msg.find(cut);
        if (at == std::string_view::npos) continue;
        msg = cut.front() == ';' ? msg.substr(0, at) : msg.substr(at, cut.size());
    }
    return std::string(msg);
}

Json parse_vault_json(std::string_view text) {
    try {
        return parse_strict(text);
    } catch (const std::exception& e) {
        throw JsonParseError(parse_error_detail(e));
    }
}

// The pointer refers into `object` and lasts only as long as it does.
const Json* find_member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const Json& require_member(const Json& object, std::string_view key) {
    auto it = object.find(key);
    // A value that is not an object also ends here, as find() then returns end().
    if (it == object.end()) throw JsonReadError(fmt::format("missing field `{}`", key));
    return *it;
}

std::string read_string(const Json& object, std::string_view key) {
    const Json& v = require_member(object, key);
    if (!v.is_string()) {
        throw JsonReadError(fmt::format("invalid type: {}, expected a string (field `{}`)", describe_json_kind(v), key));
    }
    return v.get<std::string>();
}

// The library stores integers as signed or unsigned, and both are accepted. A 7 set from a C++ int
// is signed and passes the second branch, -1 is refused there, and 7.0 falls through to the type
// error. `expected` serves only the message; `max` sets the limit.
std::uint64_t as_unsigned(const Json& v, std::string_view expected, std::uint64_t max) {
    if (v.is_number_unsigned()) {
        std::uint64_t n = v.get<std::uint64_t>();
        if (n <= max) return n;
        throw JsonReadError(fmt::format("invalid value: integer `{}`, expected {}", n, expected));
    }
    if (v.is_number_integer()) {
        std::int64_t n = v.get<std::int64_t>();
        if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return static_cast<std::uint64_t>(n);
        throw JsonReadError(fmt::format("invalid value: integer `{}`, expected {}", n, expected));
    }
    throw JsonReadError(fmt::format("invalid type: {}, expected {}", describe_json_kind(v), expected));
}

std::uint32_t read_u32(const Json& object, std::string_view key) {
    try {
        // The cast loses nothing, since larger values have already been refused.
        return static_cast<std::uint32_t>(
            as_unsigned(require_member(object, key), "u32", std::numeric_limits<std::uint32_t>::max()));
    } catch (const JsonReadError& e) {
        // A missing member's message already names the field, so the name is added only when the
        // member exists. For 4294967296 in `n` the text is "invalid value: integer `4294967296`,
        // expected u32 (field `n`)".
        if (object.contains(key)) throw JsonReadError(fmt::format("{} (field `{}`)", e.what(), key));
        throw;
    }
}

std::uint64_t read_u64(const Json& object, std::string_view key) {
    try {
        // With the full 64-bit maximum only negative numbers and values that are not integers can
        // be refused.
        return as_unsigned(require_member(object, key), "u64", std::numeric_limits<std::uint64_t>::max());
    } catch (const JsonReadError& e) {
        if (object.contains(key)) throw JsonReadError(fmt::format("{} (field `{}`)", e.what(), key));
        throw;
    }
}

}  // namespace zolvet::vault_core
