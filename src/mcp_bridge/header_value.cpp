/*
 * Makes a text fit for an HTTP header value by leaving printable ASCII alone and wrapping the rest
 * in marked Base64.
 */
#include "mcp_bridge/header_value.h"

#include "core/base64.h"

namespace zolvet::mcp_bridge {

namespace {

constexpr std::string_view kPrefix = "=?base64?";
constexpr std::string_view kSuffix = "?=";

bool looks_encoded(std::string_view text) {
    // The two marks may share a question mark: "=?base64?=" has 10 characters, matches both and is
    // therefore wrapped too.
    return text.size() >= 9 && text.starts_with(kPrefix) && text.ends_with(kSuffix);
}

bool plain_ascii(std::string_view text) {
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80 || byte < 0x20 || byte == 0x7F) return false;
    }
    return true;
}

}  // namespace

std::string encode_header_value(std::string_view text) {
    if (plain_ascii(text) && !looks_encoded(text)) return std::string(text);
    std::string out(kPrefix);
    out += encode_base64(text);
    out += kSuffix;
    return out;
}

}  // namespace zolvet::mcp_bridge
