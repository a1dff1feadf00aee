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
#include "core/token_names.h"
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

// One match: its span, and its groups computed only when asked for (a
// second, anchored match over the span), so a refused candidate costs one
// automaton search and no capture work.
template <int Groups>
struct Found {
    Found(std::string_view t, const re2::RE2* r, std::size_t s, std::size_t e) : text(t), re(r), start(s), end(e) {}

    std::string_view text;
    const re2::RE2* re;
    std::size_t start;
    std::size_t end;  // the callback may widen the match

    const std::array<Piece, Groups + 1>& groups() {
        if (!have_groups) {
            re->Match(Piece(text.data(), text.size()), start, end, re2::RE2::ANCHOR_BOTH, captured.data(), Groups + 1);
            have_groups = true;
        }
        return captured;
    }
    std::string_view group(int i) {
        const Piece& piece = groups()[i];
        return {piece.data(), piece.size()};
    }

private:
    std::array<Piece, Groups + 1> captured{};
    bool have_groups = false;
};

// Replaces the non-overlapping matches of `re`, left to right. `on_match`
// gets the match and the output and answers kAccepted or where to search
// next (always after the refused match's start). Text between accepted
// matches is copied unchanged.
template <int Groups, class OnMatch>
std::string replace_matches(std::string_view text, const re2::RE2& re, OnMatch on_match) {
    Piece whole;
    std::string out;
    std::string replacement;  // a refused candidate must not cost a copy of the text before it
    std::size_t copied = 0;
    std::size_t from = 0;
    bool changed = false;
    while (from <= text.size() &&
           re.Match(Piece(text.data(), text.size()), from, text.size(), re2::RE2::UNANCHORED, &whole, 1)) {
        Found<Groups> found{text, &re, offset_of(text, whole), offset_of(text, whole) + whole.size()};
        replacement.clear();
        if (std::size_t resume = on_match(found, replacement); resume != kAccepted) {
            from = resume;
            continue;
        }
        out.append(text.substr(copied, found.start - copied));
        out += replacement;
        changed = true;
        copied = found.end;
        from = found.end;
        if (found.end == found.start) {  // an empty match: step over one character
            from = next_char(text, found.end);
            out.append(text.substr(found.end, std::min(from, text.size()) - found.end));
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

// Vendor tokens. The AWS and Google forms end in a boundary, checked again
// by hand against the Unicode word test; a Google key's last character may
// be "-", where RE2's ASCII \b would refuse a real key before a non-ASCII
// letter, so that form leaves the boundary to the hand check.
constexpr std::array<std::string_view, 7> kVendorPatterns = {
    R"(\bsk-ant-[A-Za-z0-9_-]{16,})",                                      // Anthropic API keys
    R"(\bsk-[A-Za-z0-9_-]{16,})",                                          // OpenAI secret keys
    R"(\bgh[pousr]_[A-Za-z0-9]{16,})",                                     // GitHub tokens
    R"(\bxox[baprs]-[A-Za-z0-9-]{10,})",                                   // Slack tokens
    R"(\bAKIA[0-9A-Z]{16}\b)",                                             // AWS access key ids
    R"(\bAIza[0-9A-Za-z_-]{34}(?:[0-9A-Za-z_]\b|-))",                      // Google API keys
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
    return replace_matches<0>(text, *patterns().pem, [](Found<0>&, std::string& out) {
        out += kRedactedPrivateKeyMarker;
        return kAccepted;
    });
}

std::string redact_connection_strings(std::string_view text) {
    return replace_matches<5>(text, *patterns().connection, [](Found<5>& m, std::string& out) {
        out += m.group(1);
        out += m.group(2);
        out += ':';
        out += kRedactedMarker;
        out += '@';
        out += m.group(4);
        out += m.group(5);
        return kAccepted;
    });
}

std::string redact_credential_pairs(std::string_view text) {
    return replace_matches<2>(text, *patterns().credential, [](Found<2>& m, std::string& out) {
        if (m.group(2).starts_with("<REDACTED")) {
            out += m.group(0);
        } else {
            out += m.group(1);
            out += kRedactedMarker;
        }
        return kAccepted;
    });
}

std::string redact_auth_schemes(std::string_view text) {
    return replace_matches<1>(text, *patterns().auth_scheme, [text](Found<1>& m, std::string& out) {
        if (!word_boundary(text, m.start)) return next_char(text, m.start);
        out += m.group(1);
        out += ' ';
        out += kRedactedMarker;
        return kAccepted;
    });
}

// The literal each vendor pattern's match begins with, in pattern order.
constexpr std::array<std::string_view, 7> kVendorPrefixes = {"sk-ant-", "sk-", "gh", "xox", "AKIA", "AIza", "ey"};

std::string redact_vendor_tokens(std::string text) {
    const auto& vendor = patterns().vendor;
    for (std::size_t i = 0; i < vendor.size(); ++i) {
        if (text.find(kVendorPrefixes[i]) == std::string::npos) continue;  // no match can start anywhere
        bool trailing = i >= kFirstTrailingBoundaryVendor && i <= kLastTrailingBoundaryVendor;
        std::string_view view = text;
        std::string next = replace_matches<0>(view, *vendor[i], [view, trailing](Found<0>& m, std::string& out) {
            if (!word_boundary(view, m.start)) return next_char(view, m.start);
            if (trailing && !word_boundary(view, m.end)) return next_char(view, m.start);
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
    return replace_matches<2>(text, *p.media_name, [&](Found<2>& m, std::string&) {
        // White space never holds the byte "d" or "D": the name is the first.
        std::size_t name = text.find_first_of("dD", m.start);
        // Refusals go on after the name, not after the white space before it,
        // so a long run of blanks is crossed once.
        if (!word_boundary(text, name)) return next_char(text, name);
        std::size_t end = m.end;
        if (!word_boundary(text, end)) {
            if (end - name == std::string_view("data-enc").size()) return next_char(text, name);
            end = name + std::string_view("data-enc").size();
        }
        Piece value;
        if (p.media_value->Match(Piece(text.data(), text.size()), end, text.size(), re2::RE2::ANCHOR_START, &value, 1)) {
            end += value.size();
        }
        m.end = end;
        return kAccepted;
    });
}

}  // namespace

namespace {

// Literals every match of a step must contain: a text without them is passed
// over without a search (most strings of an answer are short keys and words).
bool may_hold_private_key(std::string_view text) { return text.find("-----BEGIN ") != std::string_view::npos; }
bool may_hold_connection_string(std::string_view text) { return text.find("://") != std::string_view::npos; }
bool may_hold_credential_pair(std::string_view text) { return text.find_first_of("=:") != std::string_view::npos; }
bool may_hold_auth_scheme(std::string_view text) {
    // A scheme word, white space (ASCII, or a multi-byte character) and 8 characters.
    return text.size() >= 14 && text.find_first_of(" \t\n\v\f\r\xC2\xE1\xE2\xE3") != std::string_view::npos;
}
bool may_hold_vendor_token(std::string_view text) {
    for (std::string_view prefix : {"sk-", "gh", "xox", "AKIA", "AIza", "ey"}) {
        if (text.find(prefix) != std::string_view::npos) return true;
    }
    return false;
}

// Whether any step may change the text: most strings of a body (keys, type
// names, identifiers) pass no gate and are neither copied nor searched.
bool may_need_redaction(std::string_view text) {
    return may_hold_private_key(text) || may_hold_connection_string(text) || may_hold_credential_pair(text) ||
           may_hold_auth_scheme(text) || may_hold_vendor_token(text) || contains_data_enc(text);
}

}  // namespace

std::string redact_secrets(std::string_view text) {
    if (text.empty()) return std::string();
    std::string result(text);
    if (may_hold_private_key(result)) result = redact_private_keys(result);
    if (may_hold_connection_string(result)) result = redact_connection_strings(result);
    if (may_hold_credential_pair(result)) result = redact_credential_pairs(result);
    if (may_hold_auth_scheme(result)) result = redact_auth_schemes(result);
    if (may_hold_vendor_token(result)) result = redact_vendor_tokens(std::move(result));
    if (contains_data_enc(result)) result = remove_media_keys(result);
    // Last, the judge of token names that also weighs a token endpoint's
    // refusal: a text still naming a token with its value (a JSON body
    // "{\"access_token\":...}", escaped or camel-cased, a bare "token: ...",
    // a UTF-16 text read byte by byte) leaves as the marker alone.
    if (may_hold_credential_pair(result) && names_token(result, "<REDACTED")) return std::string(kRedactedMarker);
    return result;
}

namespace {

void redact_in_place(Json& value);

// A member named as a token ("access_token", "accessToken", "token") keeps
// nothing of its value but whether it is null, a boolean or empty: the same
// values the judge of texts lets pass, so a result's text item and its
// structured form stay alike.
void redact_member(std::string_view key, Json& member) {
    if (is_token_name_text(key) && !member.is_null() && !member.is_boolean() &&
        !(member.is_string() && (member.get_ref<const std::string&>().empty() ||
                                 member.get_ref<const std::string&>().starts_with("<REDACTED")))) {
        member = kRedactedMarker;
        return;
    }
    redact_in_place(member);
}

void redact_object(Json& object) {
    bool key_changes = false;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (may_need_redaction(it.key()) && redact_secrets(it.key()) != it.key()) {
            key_changes = true;
            break;
        }
    }
    if (!key_changes) {
        for (auto it = object.begin(); it != object.end(); ++it) redact_member(it.key(), it.value());
        return;
    }
    // Rebuilt with an index of its keys: the ordered object's own insert
    // searches linearly, which a large object would make quadratic.
    auto& old_members = object.get_ref<Json::object_t&>();
    Json rebuilt = Json::object();
    auto& members = static_cast<std::vector<Json::object_t::value_type>&>(rebuilt.get_ref<Json::object_t&>());
    std::unordered_map<std::string, std::size_t> index;
    for (auto& [key, member] : old_members) {
        redact_member(key, member);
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
        if (!may_need_redaction(text)) return;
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

std::string redacted_json_text(Json&& value) {
    Json owned = std::move(value);
    redact_json_value(owned);
    return to_compact(owned);
}

}  // namespace zolvet::mcp
