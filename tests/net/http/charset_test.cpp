/*
 * Pins how a response body becomes UTF-8 text. A charset parameter is taken from the content type,
 * its label is mapped to an encoding, and decode_body_text applies that encoding unless a byte
 * order mark at the start of the body says otherwise.
 */
#include <gtest/gtest.h>

#include "net/http/charset.h"

namespace zolvet::http {
namespace {

using namespace std::string_literals;

TEST(Charset, LabelsParametersAndBom) {
    EXPECT_EQ(encoding_for_label(" Latin1 "), "windows-1252");
    EXPECT_EQ(encoding_for_label("UTF8"), "UTF-8");
    EXPECT_EQ(encoding_for_label("sjis"), "Shift_JIS");
    EXPECT_EQ(encoding_for_label("klingon"), std::nullopt);
    EXPECT_EQ(charset_parameter("text/plain; Charset=\"ISO-8859-1\"; q=1"), "ISO-8859-1");
    EXPECT_EQ(charset_parameter("application/json"), std::nullopt);

    struct Case {
        std::string bytes;
        std::string content_type;
        std::string text;
    };
    // An unknown label such as klingon falls back to UTF-8, while iso-2022-kr turns the body into
    // a single U+FFFD. In the UTF-16 case the bytes 3D D8 00 DE are the little-endian units D83D
    // DE00, a surrogate pair for U+1F600.
    const Case cases[] = {
        {"caf\xe9", "text/plain; charset=latin1", "caf\u00e9"},
        {"\x80\x81\xff", "text/plain; charset=us-ascii", "\u20ac\u0081\u00ff"},  // ASCII means windows-1252
        {"\x93\xfa\x96\x7b", "text/plain; charset=shift_jis", "\u65e5\u672c"},
        {"caf\xc3\xa9 \xff", "text/plain; charset=klingon", "caf\u00e9 \ufffd"},
        {"caf\xc3\xa9", "text/plain", "caf\u00e9"},
        {"\xef\xbb\xbf" "caf\xc3\xa9", "text/plain; charset=latin1", "caf\u00e9"},  // the BOM wins
        {"\xff\xfe" "a\0\x3d\xd8\x00\xde"s, "text/plain", "a\U0001F600"},
        {"\xfe\xff" "\0a\xd8\x3d"s, "text/plain", "a\ufffd"},  // a lone lead surrogate at the end
        {"a\0b\0"s, "text/plain; charset=utf-16", "ab"},
        {"x", "text/plain; charset=iso-2022-kr", "\ufffd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content_type);
        EXPECT_EQ(decode_body_text(c.bytes, c.content_type), c.text);
    }
}

TEST(Charset, MoreLabelsAndByteOrderMarks) {
    struct Case {
        std::string content_type;
        std::string bytes;
        std::string text;
    };
    // Bodies holding zero bytes need the s suffix, since a std::string built from a plain literal
    // would end at the first zero. In the utf-16be case 00 68 is "h" and D8 00 is a lead surrogate
    // with no partner, hence the U+FFFD.
    const Case cases[] = {
        {"text/plain; charset=\" US-ASCII \"", "\x80", "\u20ac"},
        {"text/plain; charset=koi8-r", "\xC1", "\u0430"},
        {"text/plain; charset=utf-16le", "h\0i\0"s, "hi"},
        {"text/plain; charset=utf-16be", "\0h\xD8\0"s, "h\ufffd"},  // a lone surrogate
        {"text/plain;foo=bar; Charset=utf-8 ", "\xFF\xFEh\0"s, "h"},  // the BOM wins over the label
        {"text/plain; charset=utf-8", "\xFE\xFF\0h"s, "h"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content_type);
        EXPECT_EQ(decode_body_text(c.bytes, c.content_type), c.text);
    }
}

}  // namespace
}  // namespace zolvet::http
