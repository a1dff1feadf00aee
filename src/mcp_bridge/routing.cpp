/*
 * Decides how a plain HTTP answer becomes output for the agent. The Content-Type serves two
 * purposes: is_event_stream recognises streams, and body_text picks the decoder from its charset.
 * The decoded text, or nullopt for a failed read, then goes to plain_answer_line, which passes it
 * on, builds an error line or returns nothing.
 */
#include "mcp_bridge/routing.h"

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/utf8.h"
#include "core/white_space.h"
#include "mcp_bridge/errors.h"
#include "mcp_bridge/output.h"

namespace zolvet::mcp_bridge {

namespace {

std::string_view trim_ascii(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The charset parameter of a Content-Type, lower case, quotes removed.
std::string charset_of(std::string_view content_type) {
    std::size_t pos = content_type.find(';');
    while (pos != std::string_view::npos) {
        std::string_view rest = content_type.substr(pos + 1);
        std::size_t next = rest.find(';');
        // When no further semicolon follows, `next` is npos and substr takes all that remains.
        std::string_view param = trim_ascii(rest.substr(0, next));
        std::size_t eq = param.find('=');
        if (eq != std::string_view::npos && ascii_lower(trim_ascii(param.substr(0, eq))) == "charset") {
            std::string_view value = trim_ascii(param.substr(eq + 1));
            // The size check keeps a lone quote from counting as both the opening and the closing
            // one.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.substr(1, value.size() - 2);
            }
            return ascii_lower(value);
        }
        // `next` counts from pos + 1. In "a/b;x=1;charset=l1" the first semicolon is at 3 and
        // `next` is 3, so pos becomes 7, the second semicolon.
        pos = next == std::string_view::npos ? next : pos + 1 + next;
    }
    // The empty result matches no label, so body_text falls back to UTF-8.
    return {};
}

bool is_windows_1252_label(std::string_view label) {
    constexpr std::string_view kLabels[] = {
        "ansi_x3.4-1968", "ascii",      "cp1252",  "cp819",       "csisolatin1", "ibm819",     "iso-8859-1",
        "iso-ir-100",     "iso8859-1",  "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1",
        "us-ascii",       "windows-1252", "x-cp1252"};
    for (std::string_view known : kLabels) {
        if (label == known) return true;
    }
    return false;
}

std::string decode_windows_1252(std::string_view bytes) {
    // 0x80 to 0x9F; the five the encoding leaves undefined map to themselves.
    constexpr char32_t kHigh[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the ASCII test
        // below.
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out.push_back(c);
        } else if (byte < 0xA0) {
            append_utf8(out, kHigh[byte - 0x80]);
        } else {
            // From 0xA0 up the byte equals its code point: 0xE9 becomes U+00E9, two bytes in
            // UTF-8.
            append_utf8(out, byte);
        }
    }
    return out;
}

}  // namespace

bool is_event_stream(std::string_view content_type) {
    for (char c : content_type) {
        auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
    }
    return ascii_lower(content_type).starts_with("text/event-stream");
}

std::string body_text(std::string_view bytes, std::string_view content_type) {
    if (is_windows_1252_label(charset_of(content_type))) return decode_windows_1252(bytes);
    return utf8_lossy(bytes);
}

std::optional<std::string> plain_answer_line(long status, const std::optional<std::string>& text,
                                             const MessageFields& fields) {
    // Silence only suppresses the bridge's own error lines; a body with text is returned before
    // this matters.
    const bool silent = status == 202 || !fields.id;
    if (!text) {
        if (silent) return std::nullopt;
        return jsonrpc_error_line(answer_id(fields), kBridgeErrorCode, kUnfinished);
    }
    // Trimming only decides whether the body is blank; the untrimmed text is what gets flattened.
    if (!trim_white_space(*text).empty()) return flatten_to_line(*text);
    if (silent) return std::nullopt;
    if (status == 401) return jsonrpc_error_line(answer_id(fields), kBridgeErrorCode, kTokenRejected);
    return jsonrpc_error_line(answer_id(fields), kBridgeErrorCode, fmt::format("HTTP {}{}", status, kRefusedSuffix));
}

}  // namespace zolvet::mcp_bridge
