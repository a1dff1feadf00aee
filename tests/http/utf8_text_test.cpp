/*
 * Checks lossy replacement, incremental decoding and validation of UTF-8. The three differ in how
 * they treat a character cut off at the end of the input. Lossy conversion replaces it, the
 * decoder leaves it unconsumed, and the validator is then neither valid nor failed.
 */
#include "http/utf8_text.h"

#include <gtest/gtest.h>

namespace zolvet::http {
namespace {

constexpr std::string_view kFffd = "\xEF\xBF\xBD";

std::string r(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += kFffd;
    return out;
}

TEST(Utf8Lossy, MaximalInvalidSubpartsBecomeOneReplacementEach) {
    // The example of the Unicode Standard, section 3.9 (U+FFFD substitution).
    EXPECT_EQ(utf8_lossy("\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64"),
              "a" + r(3) + "b" + r(1) + "c" + r(2) + "d");
    // A0 cannot follow ED, so no valid prefix forms and each of the three bytes gets its own
    // replacement.
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), r(3));  // a surrogate
    EXPECT_EQ(utf8_lossy("\xC0\xAF"), r(2));      // an overlong form
    EXPECT_EQ(utf8_lossy("ok \xE2\x98"), "ok " + r(1));
    EXPECT_EQ(utf8_lossy("\xE2\x98\x83"), "\xE2\x98\x83");
}

TEST(Utf8DecodeAvailable, KeepsACharacterThatCanStillBeCompleted) {
    struct Case {
        std::string_view bytes;
        std::string_view text;
        std::size_t consumed;
    };
    // The consumed count stops before a tail that can still be completed: in the sixth case FF and
    // the five bytes of " tail" make 6, and E2 waits.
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
    v.feed("\xC3");
    EXPECT_FALSE(v.valid());
    EXPECT_FALSE(v.failed());
    v.feed("\x28");
    EXPECT_TRUE(v.failed());
}

}  // namespace
}  // namespace zolvet::http
