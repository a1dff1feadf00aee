#include "core/token_names.h"

#include <string>

namespace zolvet {
namespace {

constexpr std::string_view kTokenNames[] = {"accesstoken", "refreshtoken", "idtoken", "token"};
// Longer names are no token name; a name is read no further than this.
constexpr std::size_t kLongestName = 16;

// Appends one character of a name being read, spelled as the judge compares it.
void add_spelled(std::string& name, char32_t c) {
    if (c == '_' || c == '-' || c == 0) return;
    if (name.size() > kLongestName) return;
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    name.push_back(c < 0x80 ? static_cast<char>(c) : '\x01');  // no token name holds such a character
}

bool is_token_name(std::string_view spelled) {
    if (spelled.size() > kLongestName) return false;
    for (auto token : kTokenNames) {
        if (spelled == token) return true;
    }
    return false;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Every quoted text of `text` read as a JSON string (escapes decoded, an
// unknown escape as its character), whether or not the whole is JSON: a
// member name of a body cut short, or after markup, still names its value.
// Answers the index one past the string's end; `spelled` takes the name.
std::size_t read_quoted(std::string_view text, std::size_t i, std::string& spelled) {
    spelled.clear();
    ++i;  // the opening quote
    while (i < text.size() && text[i] != '"') {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            add_spelled(spelled, static_cast<unsigned char>(text[i++]));
            continue;
        }
        const char escaped = text[i + 1];
        if (escaped == 'u' && i + 5 < text.size() && hex_value(text[i + 2]) >= 0 && hex_value(text[i + 3]) >= 0 &&
            hex_value(text[i + 4]) >= 0 && hex_value(text[i + 5]) >= 0) {
            char32_t c = 0;
            for (std::size_t k = 2; k < 6; ++k) c = c * 16 + static_cast<char32_t>(hex_value(text[i + k]));
            add_spelled(spelled, c);
            i += 6;
        } else {
            add_spelled(spelled, static_cast<unsigned char>(escaped));
            i += 2;
        }
    }
    return i + 1;
}

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '$';
}

// Whether a token name ending at `at` counts. For the strict judge (no
// `cleared` marker) every such name does; otherwise only a name followed by
// a value (blanks, one of `separators`, blanks, an opening quote) that does
// not begin with the marker and is not null, a boolean or empty: a lone word
// "token" in a sentence is no secret.
bool name_counts(std::string_view text, std::size_t at, std::string_view separators, std::string_view cleared) {
    if (cleared.empty()) return true;
    auto skip_blanks = [&] {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == 0)) ++at;
    };
    skip_blanks();
    if (at >= text.size() || separators.find(text[at]) == std::string_view::npos) return false;
    ++at;
    skip_blanks();
    const std::string_view value = text.substr(at);
    // A JSON value that holds no text carries no token either.
    for (std::string_view empty : {"null", "true", "false", "\"\"", "''"}) {
        if (value.starts_with(empty)) return false;
    }
    return !value.substr(!value.empty() && (value[0] == '"' || value[0] == '\'') ? 1 : 0).starts_with(cleared);
}

// A JSON text, whole or not, names a token member: a quoted name, or a bare
// one before ":" or "=" as a JavaScript object or a key=value list writes it.
bool names_token_member(std::string_view text, std::string_view cleared) {
    std::string spelled;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '"') {
            i = read_quoted(text, i, spelled);
            if (is_token_name(spelled) && name_counts(text, i, ":", cleared)) return true;
            continue;
        }
        if (!is_name_char(text[i]) || (i > 0 && is_name_char(text[i - 1]))) {
            ++i;
            continue;
        }
        spelled.clear();
        while (i < text.size() && is_name_char(text[i])) add_spelled(spelled, static_cast<unsigned char>(text[i++]));
        std::size_t after = i;
        while (after < text.size() && (text[after] == ' ' || text[after] == '\t')) ++after;
        if (after < text.size() && text[after] == ':' && is_token_name(spelled) &&
            name_counts(text, after, ":", cleared)) {
            return true;
        }
    }
    return false;
}

// A form field's name as a form decoder reads it ("+" is a blank, "%5F" is "_").
std::string form_name(std::string_view text) {
    std::string spelled;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            add_spelled(spelled, ' ');
        } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            add_spelled(spelled, static_cast<unsigned char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            add_spelled(spelled, static_cast<unsigned char>(text[i]));
        }
    }
    return spelled;
}

bool has_token_field(std::string_view body, std::string_view cleared) {
    std::size_t start = 0;
    while (start <= body.size()) {
        std::size_t end = body.find('&', start);
        std::string_view piece = body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        const std::size_t equals = piece.find('=');
        // A field of a URL's query or fragment is named after its "?" or "#".
        std::string_view name = piece.substr(0, equals);
        if (auto mark = name.find_last_of("?#"); mark != std::string_view::npos) name.remove_prefix(mark + 1);
        if (is_token_name(form_name(name)) &&
            name_counts(piece, equals == std::string_view::npos ? piece.size() : equals, "=", cleared)) {
            return true;
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return false;
}

}  // namespace

bool is_token_name_text(std::string_view name) {
    std::string spelled;
    for (char c : name) add_spelled(spelled, static_cast<unsigned char>(c));
    return is_token_name(spelled);
}

bool names_token(std::string_view reading, std::string_view cleared) {
    return names_token_member(reading, cleared) || has_token_field(reading, cleared);
}

}  // namespace zolvet
