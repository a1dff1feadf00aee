// Tolerant scanners over a caught message's HTML body. They are not an HTML
// parser: they look for a few ASCII patterns and never fail, whatever the
// markup. Plain functions, any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zolvet::mail_catcher {

struct HtmlLink {
    std::string href;  // trimmed, never empty
    std::string text;  // the anchor's visible text
};

// The HTML without the payloads of data: URIs (their "data:", media type,
// comma and closing quote or parenthesis stay). Undoes the growth inline
// images bring, so later scans see a bounded document.
std::string strip_data_uri_payloads(std::string_view html);

// The text a reader would see: tags, comments and style/script blocks become
// one blank each, six common entities are decoded, and white-space runs are
// joined to single blanks.
std::string html_visible_text(std::string_view html);

}  // namespace zolvet::mail_catcher

namespace zolvet::mail_catcher {

// The anchors with an href, in document order; anchors inside another
// anchor's content belong to the outer one.
std::vector<HtmlLink> html_links(std::string_view html);

// The attribute text of every <img> tag, trimmed, in document order.
std::vector<std::string> html_img_tags(std::string_view html);

}  // namespace zolvet::mail_catcher
