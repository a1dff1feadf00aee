#include "mcp/redact.h"

#include <re2/re2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/connection_string_pattern.h"
#include "core/white_space.h"

namespace zolvet::mcp {
namespace {

// RE2's \s is ASCII white space only; the redaction means any Unicode white
// space, so every \s of a pattern becomes this class.
constexpr std::string_view kWhiteSpaceClass =
    R"(\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";

// The pattern with every \s written as the Unicode white space class, inside
// a bracket class or as a class of its own.
std::string with_unicode_white_space(std::string_view pattern) {
    std::string out;
    bool in_class = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (c == '\\' && i + 1 < pattern.size()) {
            if (pattern[i + 1] == 's') {
                if (in_class) {
                    out += kWhiteSpaceClass;
                } else {
                    out += '[';
                    out += kWhiteSpaceClass;
                    out += ']';
                }
            } else {
                out += c;
                out += pattern[i + 1];
            }
            ++i;
            continue;
        }
        if (c == '[' && !in_class) {
            in_class = true;
            out += c;
            if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
            if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
            continue;
        }
        if (c == ']' && in_class) in_class = false;
        out += c;
    }
    return out;
}

const re2::RE2* compile(std::string_view pattern, const char* failure) {
    re2::RE2::Options options;
    options.set_log_errors(false);
    options.set_max_mem(32 << 20);
    auto* re = new re2::RE2(with_unicode_white_space(pattern), options);
    if (!re->ok()) {
        std::fputs(failure, stderr);
        std::fputc('\n', stderr);
        std::abort();
    }
    return re;
}

// Word characters as Unicode regular expressions mean them: alphabetic,
// marks, decimal digits, connector punctuation and the two join controls.
bool is_word(char32_t cp) {
    if (cp < 0x80) {
        return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '_';
    }
    if (u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC)) return true;
    if (u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_JOIN_CONTROL)) return true;
    switch (u_charType(static_cast<UChar32>(cp))) {
        case U_NON_SPACING_MARK:
        case U_ENCLOSING_MARK:
        case U_COMBINING_SPACING_MARK:
        case U_DECIMAL_DIGIT_NUMBER:
        case U_CONNECTOR_PUNCTUATION:
            return true;
        default:
            return false;
    }
}

bool word_after(std::string_view text, std::size_t at) {
    if (at >= text.size()) return false;
    char32_t cp = 0;
    return detail::decode_utf8_at(text, at, cp) != 0 && is_word(cp);
}

bool word_before(std::string_view text, std::size_t at) {
    if (at == 0) return false;
    std::size_t start = at - 1;
    while (start > 0 && at - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t cp = 0;
    std::size_t len = detail::decode_utf8_at(text, start, cp);
    return len == at - start && is_word(cp);
}

// A Unicode word boundary between text[at - 1] and text[at]. The patterns
// keep RE2's ASCII \b, which holds wherever this holds at their edges; this
// test refuses the places where the two differ.
bool word_boundary(std::string_view text, std::size_t at) { return word_before(text, at) != word_after(text, at); }

std::size_t next_char(std::string_view text, std::size_t at) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    return at;
}

using Piece = re2::StringPiece;

std::size_t offset_of(std::string_view text, Piece piece) {
    return static_cast<std::size_t>(piece.data() - text.data());
}

// What a match callback answers: kAccepted after appending the replacement,
// or the position at which the search goes on when the match is refused.
constexpr std::size_t kAccepted = 0;

// Replaces the non-overlapping matches of `re`, left to right. `on_match`
// gets the groups and the output and answers kAccepted or where to search
// next (always after the refused match's start). Text between accepted
// matches is copied unchanged. The callback may widen the whole match.
template <int Groups, class OnMatch>
std::string replace_matches(std::string_view text, const re2::RE2& re, OnMatch on_match) {
    std::array<Piece, Groups + 1> groups;
    std::string out;
    std::size_t copied = 0;
    std::size_t from = 0;
    bool changed = false;
    while (from <= text.size() &&
           re.Match(Piece(text.data(), text.size()), from, text.size(), re2::RE2::UNANCHORED, groups.data(),
                    Groups + 1)) {
        std::size_t start = offset_of(text, groups[0]);
        std::size_t mark = out.size();
        out.append(text.substr(copied, start - copied));
        if (std::size_t resume = on_match(groups, out); resume != kAccepted) {
            out.resize(mark);
            from = resume;
            continue;
        }
        std::size_t end = offset_of(text, groups[0]) + groups[0].size();
        changed = true;
        copied = end;
        from = end;
        if (end == start) {  // an empty match: step over one character
            from = next_char(text, end);
            out.append(text.substr(end, std::min(from, text.size()) - end));
            copied = std::min(from, text.size());
        }
    }
    if (!changed) return std::string(text);
    out.append(text.substr(copied));
    return out;
}

struct Patterns {
    const re2::RE2* pem;
    const re2::RE2* connection;
    const re2::RE2* credential;
    const re2::RE2* auth_scheme;
    std::array<const re2::RE2*, 7> vendor;  // raw pointers: the patterns live until exit
    const re2::RE2* media_name;
    const re2::RE2* media_value;
};

// Vendor tokens; the AWS and Google forms end in a boundary checked by hand
// (see vendor_trailing_boundary), because the last character of a Google key
// may be "-" and RE2's ASCII \b would then refuse a real key before a
// non-ASCII letter.
constexpr std::array<std::string_view, 7> kVendorPatterns = {
    R"(\bsk-ant-[A-Za-z0-9_-]{16,})",                                      // Anthropic API keys
    R"(\bsk-[A-Za-z0-9_-]{16,})",                                          // OpenAI secret keys
    R"(\bgh[pousr]_[A-Za-z0-9]{16,})",                                     // GitHub tokens
    R"(\bxox[baprs]-[A-Za-z0-9-]{10,})",                                   // Slack tokens
    R"(\bAKIA[0-9A-Z]{16})",                                               // AWS access key ids
    R"(\bAIza[0-9A-Za-z_-]{35})",                                          // Google API keys
    R"(\bey[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,})",  // JSON Web Tokens
};
constexpr std::size_t kFirstTrailingBoundaryVendor = 4;
constexpr std::size_t kLastTrailingBoundaryVendor = 5;

const Patterns& patterns() {
    static const Patterns p = [] {
        Patterns built;
        built.pem = compile(
            R"((?s)-----BEGIN [A-Z ]*PRIVATE KEY-----.*?(?:-----END [A-Z ]*PRIVATE KEY-----|$))",
            "PEM pattern compiles");
        built.connection = &connection_string_pattern();
        built.credential = compile(
            R"((?i)((?:^|[\s;,&(])(?:password|passwd|pwd|secret|token|api[_-]?key|apikey|access[_-]?token|refresh[_-]?token|client[_-]?secret|auth[_-]?token|private[_-]?key)\s*[=:]\s*)("[^"]*"|'[^']*'|[^\s;,&)]+))",
            "credential key=value pattern compiles");
        built.auth_scheme =
            compile(R"((?i)\b(Bearer|Basic|Token)\s+[A-Za-z0-9._~+/=-]{8,})", "auth-scheme pattern compiles");
        for (std::size_t i = 0; i < kVendorPatterns.size(); ++i) {
            built.vendor[i] = compile(kVendorPatterns[i], "vendor pattern compiles");
        }
        built.media_name = compile(R"((?i)(\s*)\bdata-enc((?:-key)?)\b)", "media key attribute pattern compiles");
        built.media_value = compile(R"((?i)\s*=\s*(?:"[^"]*"|'[^']*'|[^\s"'>]+))",
                                    "media key attribute pattern compiles");
        return built;
    }();
    return p;
}

std::string redact_private_keys(std::string_view text) {
    return replace_matches<0>(text, *patterns().pem, [](auto&, std::string& out) {
        out += kRedactedPrivateKeyMarker;
        return kAccepted;
    });
}

std::string redact_connection_strings(std::string_view text) {
    return replace_matches<5>(text, *patterns().connection, [](auto& g, std::string& out) {
        out.append(g[1].data(), g[1].size());
        out.append(g[2].data(), g[2].size());
        out += ':';
        out += kRedactedMarker;
        out += '@';
        out.append(g[4].data(), g[4].size());
        out.append(g[5].data(), g[5].size());
        return kAccepted;
    });
}

std::string redact_credential_pairs(std::string_view text) {
    return replace_matches<2>(text, *patterns().credential, [](auto& g, std::string& out) {
        std::string_view value(g[2].data(), g[2].size());
        if (value.starts_with("<REDACTED")) {
            out.append(g[0].data(), g[0].size());
        } else {
            out.append(g[1].data(), g[1].size());
            out += kRedactedMarker;
        }
        return kAccepted;
    });
}

std::string redact_auth_schemes(std::string_view text) {
    return replace_matches<1>(text, *patterns().auth_scheme, [text](auto& g, std::string& out) {
        std::size_t start = offset_of(text, g[0]);
        if (!word_boundary(text, start)) return next_char(text, start);
        out.append(g[1].data(), g[1].size());
        out += ' ';
        out += kRedactedMarker;
        return kAccepted;
    });
}

std::string redact_vendor_tokens(std::string text) {
    const auto& vendor = patterns().vendor;
    for (std::size_t i = 0; i < vendor.size(); ++i) {
        bool trailing = i >= kFirstTrailingBoundaryVendor && i <= kLastTrailingBoundaryVendor;
        std::string_view view = text;
        std::string next = replace_matches<0>(view, *vendor[i], [view, trailing](auto& g, std::string& out) {
            std::size_t start = offset_of(view, g[0]);
            if (!word_boundary(view, start)) return next_char(view, start);
            if (trailing && !word_boundary(view, start + g[0].size())) return next_char(view, start);
            out += kRedactedMarker;
            return kAccepted;
        });
        text = std::move(next);
    }
    return text;
}

bool contains_data_enc(std::string_view text) {
    constexpr std::string_view kNeedle = "data-enc";
    if (text.size() < kNeedle.size()) return false;
    for (std::size_t i = 0; i + kNeedle.size() <= text.size(); ++i) {
        std::size_t k = 0;
        while (k < kNeedle.size()) {
            char c = text[i + k];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != kNeedle[k]) break;
            ++k;
        }
        if (k == kNeedle.size()) return true;
    }
    return false;
}

// Removes data-enc and data-enc-key attributes with the white space before
// them and their value. The name's end is checked against the Unicode word
// test; where "data-enc-key" fails it (a letter follows), the shorter name
// "data-enc" is taken, as a backtracking match would.
std::string remove_media_keys(std::string_view text) {
    const Patterns& p = patterns();
    return replace_matches<2>(text, *p.media_name, [&](auto& g, std::string&) {
        std::size_t start = offset_of(text, g[0]);
        std::size_t name = start + g[1].size();
        // Refusals go on after the name, not after the white space before it,
        // so a long run of blanks is crossed once.
        if (!word_boundary(text, name)) return next_char(text, name);
        std::size_t end = start + g[0].size();
        if (!word_boundary(text, end)) {
            if (g[2].empty()) return next_char(text, name);
            end = name + std::string_view("data-enc").size();
        }
        Piece value;
        if (p.media_value->Match(Piece(text.data(), text.size()), end, text.size(), re2::RE2::ANCHOR_START, &value, 1)) {
            end += value.size();
        }
        g[0] = Piece(text.data() + start, end - start);
        return kAccepted;
    });
}

}  // namespace

std::string redact_secrets(std::string_view text) {
    if (text.empty()) return std::string();
    std::string result = redact_private_keys(text);
    result = redact_connection_strings(result);
    result = redact_credential_pairs(result);
    result = redact_auth_schemes(result);
    result = redact_vendor_tokens(std::move(result));
    if (contains_data_enc(result)) result = remove_media_keys(result);
    return result;
}

namespace {

void redact_in_place(Json& value);

void redact_object(Json& object) {
    bool key_changes = false;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (redact_secrets(it.key()) != it.key()) {
            key_changes = true;
            break;
        }
    }
    if (!key_changes) {
        for (auto& member : object) redact_in_place(member);
        return;
    }
    // Rebuilt with an index of its keys: the ordered object's own insert
    // searches linearly, which a large object would make quadratic.
    auto& old_members = object.get_ref<Json::object_t&>();
    Json rebuilt = Json::object();
    auto& members = static_cast<std::vector<Json::object_t::value_type>&>(rebuilt.get_ref<Json::object_t&>());
    std::unordered_map<std::string, std::size_t> index;
    for (auto& [key, member] : old_members) {
        redact_in_place(member);
        std::string new_key = redact_secrets(key);
        auto [slot, inserted] = index.try_emplace(new_key, members.size());
        if (inserted) {
            members.emplace_back(std::move(new_key), std::move(member));
        } else {
            members[slot->second].second = std::move(member);
        }
    }
    object = std::move(rebuilt);
}

void redact_in_place(Json& value) {
    if (value.is_string()) {
        auto& text = value.get_ref<std::string&>();
        std::string redacted = redact_secrets(text);
        if (redacted != text) text = std::move(redacted);
    } else if (value.is_array()) {
        for (auto& element : value) redact_in_place(element);
    } else if (value.is_object()) {
        redact_object(value);
    }
}

}  // namespace

void redact_json_value(Json& value) { redact_in_place(value); }

std::string redacted_json_text(const Json& value) {
    Json copy = value;
    redact_json_value(copy);
    return to_compact(copy);
}

}  // namespace zolvet::mcp
