/*
 * Converts between resource references and their URIs, and between list positions and paging
 * cursors, and builds the annotations of a resource. Parsing splits the raw URI first, then
 * percent-decodes the parts, then checks them; formatting encodes the parts and checks nothing.
 * Cursors are the decimal digits of a position packed as Base64url text, and decoding rejects
 * foreign characters, non-digits and overflow. Bad input yields an empty optional, not an
 * exception.
 */
#include "mcp/resources/resources.h"

#include <algorithm>
#include <limits>

#include "core/iso8601.h"
#include "core/utf8_check.h"
#include "mcp/scope.h"

namespace zolvet::mcp {
namespace {

constexpr std::string_view kDocumentsWord = "documents";
constexpr std::string_view kBoardsWord = "boards";
constexpr std::string_view kBase64UrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool is_unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Called on the decoded id. Every accepted character is ASCII, so the byte limit is also a
// character limit.
bool is_resource_id(std::string_view id) {
    if (id.empty() || id.size() > kMaxResourceIdBytes) return false;
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                  c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

int base64url_value(char c) {
    std::size_t at = kBase64UrlAlphabet.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

std::string_view resource_kind_word(ResourceKind kind) {
    return kind == ResourceKind::Documents ? kDocumentsWord : kBoardsWord;
}

std::optional<ResourceRef> parse_resource_uri(std::string_view uri) {
    if (!uri.starts_with(kResourceScheme)) return std::nullopt;
    std::string_view path = uri.substr(kResourceScheme.size());
    std::size_t first = path.find('/');
    if (first == std::string_view::npos) return std::nullopt;
    std::size_t second = path.find('/', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    std::string_view kind_word = path.substr(0, first);
    std::string_view scope_part = path.substr(first + 1, second - first - 1);
    std::string_view id_part = path.substr(second + 1);
    // A third slash is refused here, while an empty scope is left to is_valid_scope below.
    if (id_part.empty() || id_part.find('/') != std::string_view::npos) return std::nullopt;

    ResourceKind kind;
    if (kind_word == kDocumentsWord) {
        kind = ResourceKind::Documents;
    } else if (kind_word == kBoardsWord) {
        kind = ResourceKind::Boards;
    } else {
        return std::nullopt;
    }
    std::optional<std::string> scope = percent_decode(scope_part);
    if (!scope) return std::nullopt;
    std::optional<std::string> id = percent_decode(id_part);
    if (!id) return std::nullopt;
    // Both checks must follow the decoding, or escapes could carry characters that the rules
    // forbid in plain form.
    if (!is_valid_scope(*scope) || !is_resource_id(*id)) return std::nullopt;
    return ResourceRef{kind, std::move(*scope), std::move(*id)};
}

std::string format_resource_uri(ResourceKind kind, std::string_view scope, std::string_view id) {
    std::string uri(kResourceScheme);
    uri += resource_kind_word(kind);
    uri += '/';
    uri += percent_encode(scope);
    uri += '/';
    uri += percent_encode(id);
    return uri;
}

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // The byte must be unsigned before the shift: a negative char would give a negative index
        // into kHex. The two bytes C3 A9 become "%C3%A9".
        auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Two characters must follow the percent sign. At i = 0, "%4" has size 2 and fails, while
        // "%41" has size 3 and gives 4 * 16 + 1 = 65, the letter A.
        if (i + 2 >= text.size()) return std::nullopt;
        int high = hex_value(text[i + 1]);
        int low = hex_value(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    // Checked on the whole result, since one multi-byte character may arrive as several escapes,
    // each incomplete by itself.
    if (!is_valid_utf8(out)) return std::nullopt;
    return out;
}

Json resource_annotations(ResourceKind kind, bool agent_note, std::optional<std::int64_t> last_change_ms) {
    Json annotations = Json::object();
    // An agent note takes the same audience and priority whatever its kind; kind matters only in
    // the other branch.
    if (agent_note) {
        annotations["audience"] = Json::array({"assistant"});
        annotations["priority"] = 0.9;
    } else {
        annotations["audience"] = Json::array({"user", "assistant"});
        annotations["priority"] = kind == ResourceKind::Boards ? 0.4 : 0.5;
    }
    if (last_change_ms) annotations["lastModified"] = format_iso8601_ms(*last_change_ms);
    return annotations;
}

std::string base64url_encode(std::uint64_t position) {
    std::string digits = std::to_string(position);
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= digits.size(); i += 3) {
        // Three digits make 24 bits, written as four 6-bit indexes from the top. "100" is 31 30 30
        // in hex, giving indexes 12, 19, 0, 48 and the text "MTAw".
        std::uint32_t n = (std::uint32_t(std::uint8_t(digits[i])) << 16) |
                          (std::uint32_t(std::uint8_t(digits[i + 1])) << 8) | std::uint8_t(digits[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) out += kBase64UrlAlphabet[(n >> shift) & 0x3F];
    }
    std::size_t rest = digits.size() - i;
    // One leftover digit fills 8 of the 12 bits that two characters hold, and two digits fill 16
    // of 18; the spare low bits are zero. "50" becomes "NTA".
    if (rest == 1) {
        std::uint32_t n = std::uint32_t(std::uint8_t(digits[i])) << 16;
        out += kBase64UrlAlphabet[(n >> 18) & 0x3F];
        out += kBase64UrlAlphabet[(n >> 12) & 0x3F];
    } else if (rest == 2) {
        std::uint32_t n = (std::uint32_t(std::uint8_t(digits[i])) << 16) | (std::uint32_t(std::uint8_t(digits[i + 1])) << 8);
        out += kBase64UrlAlphabet[(n >> 18) & 0x3F];
        out += kBase64UrlAlphabet[(n >> 12) & 0x3F];
        out += kBase64UrlAlphabet[(n >> 6) & 0x3F];
    }
    return out;
}

std::optional<std::uint64_t> base64url_decode(std::string_view cursor) {
    if (cursor.empty()) return 0;
    // A last group of one character carries 6 bits, too few for a byte, so no encoding has such a
    // length.
    if (cursor.size() % 4 == 1) return std::nullopt;
    std::string bytes;
    for (std::size_t i = 0; i < cursor.size(); i += 4) {
        std::size_t group = std::min<std::size_t>(4, cursor.size() - i);
        std::uint32_t n = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            int v = 0;
            // Places missing from a short last group count as zero bits, so n is always 24 bits
            // wide and the same shifts fit every group.
            if (k < group) {
                v = base64url_value(cursor[i + k]);
                if (v < 0) return std::nullopt;
            }
            n = (n << 6) | static_cast<std::uint32_t>(v);
        }
        // A final partial group gives one or two bytes; its leftover low
        // bits are ignored.
        std::size_t produced = group == 4 ? 3 : group - 1;
        // The bytes come out from the top, at shifts 16, 8 and 0; a short group stops before its
        // padding bits.
        for (std::size_t k = 0; k < produced; ++k) bytes += static_cast<char>((n >> (16 - 8 * k)) & 0xFF);
    }
    if (bytes.empty() || !is_valid_utf8(bytes)) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : bytes) {
        // Only digits pass, but leading zeros do: "MDE" holds "01" and decodes to 1, so different
        // cursors can name the same position.
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, because unsigned overflow would wrap silently. With value
        // 1844674407370955161, digit 5 still fits and gives the 64-bit maximum, while digit 6
        // lowers the bound to 1844674407370955160 and is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace zolvet::mcp
