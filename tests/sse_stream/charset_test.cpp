/*
 * Follows the two steps from an HTTP body to UTF-8 text: the charset label is taken from the
 * content type, then the bytes are decoded by that label. An absent label comes back empty, and an
 * empty or unknown one decodes as UTF-8.
 */
#include "sse_stream/charset.h"

#include <gtest/gtest.h>

namespace zolvet::sse_stream {
namespace {

TEST(Charset, ParameterOfTheContentType) {
    struct Case {
        std::string_view content_type, charset;
    };
    const Case cases[] = {
        {"text/plain; charset=\"ISO-8859-1\"", "ISO-8859-1"},
        {"text/plain;foo=bar; Charset=utf-16 ", "utf-16"},
        {"application/json", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content_type);
        EXPECT_EQ(charset_parameter(c.content_type), c.charset);
    }
}

TEST(Charset, BodiesDecodeByWhatwgLabelsWithTheByteOrderMarkFirst) {
    struct Case {
        std::string_view label;
        std::string body;
        std::string_view text;
    };
    // A byte order mark overrides the label, so a "latin1" body starting with EF BB BF is read as
    // UTF-8, and the mark is dropped. Bodies holding NUL bytes need the explicit length 4, or the
    // literal would end at the first NUL. The whole iso-2022-kr body collapses to one U+FFFD.
    const Case cases[] = {
        {"", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"bogus", "bad \xFF", "bad \xEF\xBF\xBD"},
        {"iso-8859-1", "caf\xE9 \x80", "caf\xC3\xA9 \xE2\x82\xAC"},  // latin1 is windows-1252
        {" US-ASCII ", "\x80", "\xE2\x82\xAC"},
        {"koi8-r", "\xC1", "\xD0\xB0"},
        {"utf-16le", std::string("h\0i\0", 4), "hi"},
        {"utf-16be", std::string("\0h\xD8\0", 4), "h\xEF\xBF\xBD"},  // a lone surrogate
        {"shift_jis", "\x82\xA0", "\xE3\x81\x82"},
        {"iso-2022-kr", "anything", "\xEF\xBF\xBD"},
        {"latin1", "\xEF\xBB\xBF\xC3\xA9", "\xC3\xA9"},
        {"utf-8", std::string("\xFF\xFEh\0", 4), "h"},
        {"utf-8", std::string("\xFE\xFF\0h", 4), "h"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(decode_text(c.body, c.label), c.text);
    }
}

}  // namespace
}  // namespace zolvet::sse_stream
