/*
 * Checks UTF-8 handling for bytes that arrive in pieces: a decoder that leaves an unfinished last
 * character unconsumed, and a validator that carries its state from one piece to the next.
 */
#include "net/http/utf8_text.h"

#include <gtest/gtest.h>

namespace zolvet::http {
namespace {

TEST(Utf8DecodeAvailable, KeepsACharacterThatCanStillBeCompleted) {
    struct Case {
        std::string_view bytes;
        std::string_view text;
        std::size_t consumed;
    };
    // In "a\xE2" the last byte may still grow into a character, so 1 byte is consumed. In "x\xE2("
    // it no longer can, so it becomes U+FFFD and all 3 are consumed.
    const Case cases[] = {
        {"abc", "abc", 3},
        {"a\xE2", "a", 1},
        {"a\xE2\x98", "a", 1},
        {"\xF0\x9F\x98", "", 0},
        {"\xE2\x98\x83z", "\xE2\x98\x83z", 4},
        {"\xFF tail\xE2", "\xEF\xBF\xBD tail", 6},
        {"x\xE2(", "x\xEF\xBF\xBD(", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.bytes));
        std::string out;
        EXPECT_EQ(utf8_decode_available(c.bytes, out), c.consumed);
        EXPECT_EQ(out, c.text);
    }
}

TEST(Utf8Validator, AcceptsSequencesSplitAcrossPieces) {
    Utf8Validator v;
    v.feed("plain ascii text that is long enough for the word loop ");
    v.feed("\xF0\x9F");
    EXPECT_FALSE(v.valid());
    v.feed("\x98\x80 end");
    EXPECT_TRUE(v.valid());
    // An open sequence makes valid() false without being a failure; only the wrong byte after it
    // makes failed() true.
    v.feed("\xC3");
    EXPECT_FALSE(v.valid());
    EXPECT_FALSE(v.failed());
    v.feed("\x28");
    EXPECT_TRUE(v.failed());
}

}  // namespace
}  // namespace zolvet::http
