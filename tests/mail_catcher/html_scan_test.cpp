/*
 * Checks the HTML scanner on its separate jobs: visible text, links, image tags, and removing the
 * payloads of data URIs. Much of the input is malformed, with tags, comments or quotes left open,
 * and the expected values fix what comes out then. Entity decoding is also compared with a slower
 * reference written in the test, over random text from a fixed seed.
 */
#include "mail_catcher/html_scan.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace zolvet::mail_catcher {
namespace {

struct TextCase {
    std::string_view html;
    std::string_view text;
};

TEST(HtmlScan, VisibleText) {
    // An unclosed comment or script swallows the rest of the text, and "< b c >" is taken for a
    // tag although a space follows the "<". A ">" inside a quoted attribute does not end the tag.
    // Tags go before entities are decoded, so "<tag>" made from entities survives as text.
    constexpr TextCase kCases[] = {
        {"<p>two<br>words</p>", "two words"},
        {"<style>p { color: red }</style>word", "word"},
        {"1 &lt; 2", "1 < 2"},
        {"a < b c > d", "a d"},
        {"x<!-- never closed <b>y</b>", "x"},
        {"x<SCRIPT>var a = '</b>';", "x"},
        {"&amp;lt;tag&amp;gt;", "<tag>"},
        {"<a title=\"1 > 0\">in</a>", "in"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.html);
        EXPECT_EQ(html_visible_text(c.html), c.text);
    }
}

// The entities are decoded as if by six replace-all passes in this order;
// the scanner does it in one pass. Compared on text of entity fragments, where
// the order matters most ("&amp;lt;" is "<", "&amp;nbsp;" stays "&nbsp;").
TEST(HtmlScan, EntitiesDecodeAsSixPassesInOrder) {
    auto six_passes = [](std::string text) {
        const std::pair<std::string_view, std::string_view> kOrder[] = {
            {"&nbsp;", " "}, {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}};
        for (const auto& [from, to] : kOrder) {
            // The search goes on after the inserted text, so a pass never rereads its own output,
            // but later passes do. For "&amp;lt;" the second pass leaves "&lt;" and the third
            // turns that into "<".
            for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
                text.replace(at, from.size(), to);
            }
        }
        return text;
    };
    // Some pieces are halves of entities, so that entities also form where pieces meet, such as
    // "&" + "amp;" + "lt;". None holds a raw "<", so the removal of tags can't disturb the
    // comparison.
    constexpr std::string_view kPieces[] = {"&", "amp;", "nbsp;", "lt;", "gt;", "quot;", "#39;", "x", "&amp", ";"};
    std::mt19937 random(7);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        // Takes 0 to 11 pieces, which makes empty text one of the inputs.
        for (int n = random() % 12; n > 0; --n) text += kPieces[random() % std::size(kPieces)];
        SCOPED_TRACE(text);
        // Words stay apart: the comparison is made on text without white space.
        std::string expected = six_passes(text);
        std::erase(expected, ' ');
        std::string got = html_visible_text(text);
        std::erase(got, ' ');
        ASSERT_EQ(got, expected);
    }
}

TEST(HtmlScan, Links) {
    auto links = html_links("<a href='https://one.test/x'>One</a> <A HREF=\"/two\" >Two <b>bold</b></A>"
                            "<a data-href=\"/no\">none</a><abbr>not a link</abbr><a href=\"\">empty</a>");
    // Two of five candidates count: "data-href" is not "href", "abbr" is not "a", and an empty
    // href is no link. Addresses are kept as written, so "/two" stays relative.
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0].href, "https://one.test/x");
    EXPECT_EQ(links[0].text, "One");
    EXPECT_EQ(links[1].href, "/two");
    EXPECT_EQ(links[1].text, "Two bold");

    auto open = html_links("<a href=x>rest <a href=y>inner</a> tail");
    // The first "</a>" closes the outer anchor, which is why " tail" is not part of its text.
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].text, "rest inner");  // the inner anchor belongs to the outer one

    auto unclosed = html_links("<a href=z>to the end");
    ASSERT_EQ(unclosed.size(), 1u);
    EXPECT_EQ(unclosed[0].text, "to the end");
}

TEST(HtmlScan, ImageTags) {
    auto tags = html_img_tags("<img width=\"1\" height=\"1\"><image src=a><imgx src=b><IMG src='c'/><img");
    // The tag name has to match whole but in either case, so "image" and "imgx" are passed over.
    // An "<img" cut off by the end of the text still counts, with empty attributes.
    ASSERT_EQ(tags.size(), 3u);
    EXPECT_EQ(tags[0], "width=\"1\" height=\"1\"");
    EXPECT_EQ(tags[1], "src='c'/");
    EXPECT_EQ(tags[2], "");
}

TEST(HtmlScan, DataUriPayloadsAreStripped) {
    const std::string payload(100 * 1024, 'A');
    EXPECT_EQ(strip_data_uri_payloads("<img src=\"data:image/png;base64," + payload + "\">"),
              "<img src=\"data:image/png;base64,\">");
    EXPECT_EQ(strip_data_uri_payloads("<div style=\"background:url(data:image/gif;base64,R0lG)\">"),
              "<div style=\"background:url(data:image/gif;base64,)\">");
    // A value without quotes ends at the first white space, so only "abc" is removed and " def"
    // stays.
    EXPECT_EQ(strip_data_uri_payloads("<img src = data:text/plain,abc def>"), "<img src = data:text/plain, def>");
    // Text is left alone if "data:" is not in an attribute value or url(), if the closing quote
    // never comes, or if there is no comma to mark where the payload begins.
    const std::string untouched[] = {"see data: here", "data:text/plain,x", "<img src=\"data:x,never closed",
                                     "<img src=\"data:nocomma\">"};
    for (const auto& html : untouched) EXPECT_EQ(strip_data_uri_payloads(html), html);
}

}  // namespace
}  // namespace zolvet::mail_catcher
