/*
 * Scans HTML by byte offset, without building a tree or keeping state between calls; each public
 * function takes a view and returns strings of its own. The data: URI pass copies the text around
 * the cut payloads. The link scan cuts out one anchor at a time, reads its href from the attribute
 * text and passes its content to the visible-text scan. That scan decodes entities run by run and
 * joins white space at the end. A tag, comment or anchor left open extends to the end of the text
 * instead of raising an error.
 */
#include "mail_catcher/html_scan.h"

#include <cstddef>
#include <optional>
#include <utility>

#include "core/white_space.h"

namespace zolvet::mail_catcher {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// "!", "-" and "/" count as name characters so that html_visible_text can recognise "!--" from the
// name alone, and so that a closing tag reads as "/style", which differs from "style".
bool is_tag_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '!' || c == '-' ||
           c == '/';
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Bytes outside A-Z stay as they are and the length does not change, so an offset found in the
// copy is also valid in the original; html_visible_text depends on this.
std::string ascii_lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// The index of the ">" that ends the tag whose text starts at `from`;
// quoted sections hide a ">". npos when the tag runs to the end of the text.
std::size_t tag_close(std::string_view text, std::size_t from) {
    // Zero means outside quotes. Within a quoted section the other quote character is plain text,
    // so title="it's > 1" hides its ">".
    char quote = 0;
    for (std::size_t i = from; i < text.size(); ++i) {
        char c = text[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i;
        }
    }
    return npos;
}

// The position just after that ">", or the end of the text.
std::size_t after_tag_end(std::string_view text, std::size_t from) {
    const std::size_t close = tag_close(text, from);
    return close == npos ? text.size() : close + 1;
}

// The character an entity of the second round stands for, and its length.
std::optional<std::pair<char, std::size_t>> simple_entity(std::string_view text) {
    // Matching is case-sensitive and needs the semicolon. "&nbsp;" and "&amp;" are absent on
    // purpose: append_decoded also calls this for the "&" that "&amp;" leaves, which must not
    // start either of them.
    if (text.starts_with("&lt;")) return std::pair{'<', std::size_t{4}};
    if (text.starts_with("&gt;")) return std::pair{'>', std::size_t{4}};
    if (text.starts_with("&quot;")) return std::pair{'"', std::size_t{6}};
    if (text.starts_with("&#39;")) return std::pair{'\'', std::size_t{5}};
    return std::nullopt;
}

// Appends `text` with six entities decoded, in one forward pass. The result
// is that of decoding "&nbsp;" everywhere, then "&amp;", then "&lt;", "&gt;",
// "&quot;" and "&#39;", one after another: an "&" that "&amp;" leaves behind
// starts one of the last four when their letters follow ("&amp;lt;" reads
// "<"), but never "&nbsp;" or "&amp;" again.
void append_decoded(std::string& out, std::string_view text) {
    std::size_t plain = 0;  // text[plain, i) still to copy
    for (std::size_t i = text.find('&'); i != npos; i = text.find('&', i)) {
        out.append(text.substr(plain, i - plain));
        std::string_view rest = text.substr(i);
        if (rest.starts_with("&nbsp;")) {
            out.push_back(' ');
            i += 6;
        } else if (rest.starts_with("&amp;")) {
            // Five further characters are enough to look at: the longest candidate, "&quot;", has
            // six including the "&".
            i += 5;
            // The "&" left behind, with what follows it.
            std::string tail = "&" + std::string(text.substr(i, 5));
            if (auto entity = simple_entity(tail)) {
                out.push_back(entity->first);
                // The entity's length counts the "&" already passed with "&amp;", hence the minus
                // one. For "&amp;lt;" i moves 5, then 3, to 8.
                i += entity->second - 1;
            } else {
                out.push_back('&');
            }
        } else if (auto entity = simple_entity(rest)) {
            out.push_back(entity->first);
            i += entity->second;
        } else {
            out.push_back('&');
            i += 1;
        }
        plain = i;
    }
    out.append(text.substr(plain));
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
        // A position that does not decode counts as one non-blank byte; it is copied unchanged and
        // the loop still advances.
        if (len == 0) len = 1;
        if (blank) {
            // The blank is written only when another word follows, so leading and trailing white
            // space both vanish.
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

bool is_blank(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Tells a whole tag name from a longer one: "<a" also matches the start of "<abbr", where the "b"
// rules it out.
bool is_tag_start_follower(char c) { return is_blank(c) || c == '/' || c == '>'; }

// Finds `needle` (lower-case ASCII) in `text` ignoring ASCII case, from `from`.
std::size_t find_ascii_ci(std::string_view text, std::string_view needle, std::size_t from) {
    if (needle.empty() || text.size() < needle.size()) return npos;
    const char first = needle[0];
    // For a needle starting with a non-letter such as "<", both first characters are the same
    // byte. The test on them skips most positions before the inner loop runs.
    const char first_upper = static_cast<char>(first >= 'a' && first <= 'z' ? first - 32 : first);
    for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
        const char c = text[i];
        if (c != first && c != first_upper) continue;
        std::size_t k = 1;
        while (k < needle.size() && ascii_lower(text[i + k]) == needle[k]) ++k;
        if (k == needle.size()) return i;
    }
    return npos;
}

// The value of the href attribute in a start tag's attribute text, trimmed;
// empty when there is none.
std::string_view href_value(std::string_view attributes) {
    for (std::size_t at = find_ascii_ci(attributes, "href", 0); at != npos;
         at = find_ascii_ci(attributes, "href", at + 1)) {
        // Rejects names that merely end in "href", such as "data-href".
        if (at > 0 && !is_blank(attributes[at - 1])) continue;
        std::size_t i = at + 4;
        while (i < attributes.size() && is_blank(attributes[i])) ++i;
        // Rejects longer names such as "hreflang", where "l" stands in place of "=".
        if (i >= attributes.size() || attributes[i] != '=') continue;
        ++i;
        while (i < attributes.size() && is_blank(attributes[i])) ++i;
        std::size_t end;
        if (i < attributes.size() && (attributes[i] == '"' || attributes[i] == '\'')) {
            const char quote = attributes[i++];
            end = attributes.find(quote, i);
            if (end == npos) end = attributes.size();
        } else {
            end = i;
            while (end < attributes.size() && !is_blank(attributes[end])) ++end;
        }
        // The first href with a "=" decides, even if its value is empty; html_links then leaves
        // that anchor out. The result is a view into `attributes`.
        return trim_white_space(attributes.substr(i, end - i));
    }
    return {};
}

}  // namespace

std::string strip_data_uri_payloads(std::string_view html) {
    std::string out;
    std::size_t copied = 0;  // html[0, copied) is in `out` already
    bool removed = false;
    std::size_t search = 0;
    for (std::size_t at; (at = find_ascii_ci(html, "data:", search)) != npos;) {
        search = at + 5;
        if (at == 0) continue;
        char end_char;
        // The character before "data:" selects the terminator: the same quote, or ")" for a CSS
        // url(. Otherwise a "=" must precede, blanks allowed, so "data:" in running prose is left
        // alone.
        const char before = html[at - 1];
        bool unquoted = false;
        if (before == '"' || before == '\'') {
            end_char = before;
        } else if (before == '(') {
            end_char = ')';
        } else {
            std::size_t k = at;
            while (k > 0 && is_blank(html[k - 1])) --k;
            if (k == 0 || html[k - 1] != '=') continue;
            unquoted = true;
            end_char = 0;
        }
        std::size_t end;
        if (unquoted) {
            end = search;
            while (end < html.size() && html[end] != ' ' && html[end] != '\t' && html[end] != '\r' &&
                   html[end] != '\n' && html[end] != '>') {
                ++end;
            }
        } else {
            end = html.find(end_char, search);
        }
        // With no terminator the scan stops, and what has not been copied yet is kept as it
        // stands.
        if (end == npos || end >= html.size()) break;
        const std::size_t comma = html.substr(at, end - at).find(',');
        if (comma != npos) {
            const std::size_t comma_at = at + comma;
            if (!removed) out.reserve(html.size() / 2);
            removed = true;
            // Copies up to and including the comma, then resumes at the terminator. For
            // "data:a/b,XYZ" in quotes, with the opening quote at 0, the comma is at 9 and the
            // closing quote at 13: [0, 10) is copied and XYZ is dropped.
            out.append(html.substr(copied, comma_at + 1 - copied));
            copied = end;
        }
        // Continuing at the terminator keeps a "data:" inside this URI from being taken for
        // another one.
        search = end;
    }
    if (!removed) return std::string(html);
    out.append(html.substr(copied));
    return out;
}

std::vector<HtmlLink> html_links(std::string_view html) {
    std::vector<HtmlLink> links;
    std::size_t pos = 0;
    while (pos + 2 <= html.size()) {
        std::size_t at = find_ascii_ci(html, "<a", pos);
        while (at != npos && (at + 2 >= html.size() || !is_tag_start_follower(html[at + 2]))) {
            at = find_ascii_ci(html, "<a", at + 1);
        }
        if (at == npos) break;
        // In <a href="x">Hi</a> the bracket is at 11, so the attributes are [2, 11), the content
        // is [12, 14) and the next search starts at 18.
        const std::size_t close_bracket = tag_close(html, at + 2);
        const std::size_t attributes_end = close_bracket == npos ? html.size() : close_bracket;
        const std::size_t tag_end = close_bracket == npos ? html.size() : close_bracket + 1;
        std::string_view attributes = html.substr(at + 2, attributes_end - (at + 2));
        std::size_t close = find_ascii_ci(html, "</a", tag_end);
        std::size_t content_end = close == npos ? html.size() : close;
        std::string_view href = href_value(attributes);
        if (!href.empty()) {
            links.push_back({std::string(href), html_visible_text(html.substr(tag_end, content_end - tag_end))});
        }
        // The content already reached the end of the text, so no later anchor can follow.
        if (close == npos) break;
        pos = after_tag_end(html, close + 1);
    }
    return links;
}

std::vector<std::string> html_img_tags(std::string_view html) {
    std::vector<std::string> tags;
    std::size_t pos = 0;
    for (std::size_t at; (at = find_ascii_ci(html, "<img", pos)) != npos;) {
        // Passes over longer names such as "<image". An "<img" that ends the text is accepted and
        // gives an empty entry.
        if (at + 4 < html.size() && !is_tag_start_follower(html[at + 4])) {
            pos = at + 1;
            continue;
        }
        const std::size_t close_bracket = tag_close(html, at + 4);
        const std::size_t attributes_end = close_bracket == npos ? html.size() : close_bracket;
        // The slash of a self-closing tag stays in the entry: <img src="a"/> gives src="a"/.
        tags.emplace_back(trim_white_space(html.substr(at + 4, attributes_end - (at + 4))));
        if (close_bracket == npos) break;
        pos = close_bracket + 1;
    }
    return tags;
}

std::string html_visible_text(std::string_view html) {
    // Used for matching names and closing tags only; the output is copied from `html`, so its
    // letter case survives.
    const std::string lower = ascii_lowered(html);
    std::string out;
    out.reserve(html.size());
    std::size_t pos = 0;
    // Entities are decoded in each run of text as it is copied: none spans a
    // tag, since every tag leaves a blank behind.
    while (pos < html.size()) {
        std::size_t lt = html.find('<', pos);
        if (lt == npos) {
            append_decoded(out, html.substr(pos));
            break;
        }
        append_decoded(out, html.substr(pos, lt - pos));
        std::size_t name_end = lt + 1;
        while (name_end < html.size() && is_tag_name_char(html[name_end])) ++name_end;
        std::string_view name = std::string_view(lower).substr(lt + 1, name_end - lt - 1);
        // A prefix test, because the name runs on into the comment's text: "<!--note" has the name
        // "!--note".
        if (name.starts_with("!--")) {
            std::size_t close = lower.find("-->", lt);
            pos = close == npos ? html.size() : close + 3;
        } else if (name == "style" || name == "script") {
            std::string closing = "</" + std::string(name);
            // Jumps straight to the closing tag, so a "<" or ">" in a script or style body is not
            // read as markup. Without a closing tag the rest of the text is dropped.
            std::size_t close = lower.find(closing, name_end);
            pos = close == npos ? html.size() : after_tag_end(html, close);
        } else {
            pos = after_tag_end(html, lt + 1);
        }
        // Keeps words apart that only a tag separates: "a<br>b" reads "a b".
        out.push_back(' ');
    }
    // Runs after decoding, so blanks from "&nbsp;" and from adjacent tags merge too.
    return collapse_white_space(out);
}

}  // namespace zolvet::mail_catcher
