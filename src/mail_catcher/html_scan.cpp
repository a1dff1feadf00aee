#include "mail_catcher/html_scan.h"

#include <cstddef>

#include "core/white_space.h"

namespace zolvet::mail_catcher {
namespace {

constexpr std::size_t npos = std::string_view::npos;

bool is_tag_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '!' || c == '-' ||
           c == '/';
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// The position just after the ">" that ends the tag starting at `from`;
// quoted sections hide a ">". Without one, the end of the text.
std::size_t after_tag_end(std::string_view text, std::size_t from) {
    char quote = 0;
    for (std::size_t i = from; i < text.size(); ++i) {
        char c = text[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i + 1;
        }
    }
    return text.size();
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::size_t at = 0;
    while ((at = text.find(from, at)) != npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
}

// Words split at Unicode white space, joined by single blanks.
std::string collapse_white_space(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending_blank = false;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        std::size_t len = detail::decode_utf8_at(text, i, cp);
        bool blank = len != 0 && is_white_space(cp);
        if (len == 0) len = 1;
        if (blank) {
            pending_blank = !out.empty();
        } else {
            if (pending_blank) out.push_back(' ');
            pending_blank = false;
            out.append(text.substr(i, len));
        }
        i += len;
    }
    return out;
}

}  // namespace

std::string html_visible_text(std::string_view html) {
    const std::string lower = ascii_lowered(html);
    std::string out;
    out.reserve(html.size());
    std::size_t pos = 0;
    while (pos < html.size()) {
        std::size_t lt = html.find('<', pos);
        if (lt == npos) {
            out.append(html.substr(pos));
            break;
        }
        out.append(html.substr(pos, lt - pos));
        std::size_t name_end = lt + 1;
        while (name_end < html.size() && is_tag_name_char(html[name_end])) ++name_end;
        std::string_view name = std::string_view(lower).substr(lt + 1, name_end - lt - 1);
        if (name.starts_with("!--")) {
            std::size_t close = lower.find("-->", lt);
            pos = close == npos ? html.size() : close + 3;
        } else if (name == "style" || name == "script") {
            std::string closing = "</" + std::string(name);
            std::size_t close = lower.find(closing, name_end);
            pos = close == npos ? html.size() : after_tag_end(html, close);
        } else {
            pos = after_tag_end(html, lt + 1);
        }
        out.push_back(' ');
    }
    if (out.find('&') != npos) {
        replace_all(out, "&nbsp;", " ");
        replace_all(out, "&amp;", "&");
        replace_all(out, "&lt;", "<");
        replace_all(out, "&gt;", ">");
        replace_all(out, "&quot;", "\"");
        replace_all(out, "&#39;", "'");
    }
    return collapse_white_space(out);
}

}  // namespace zolvet::mail_catcher
