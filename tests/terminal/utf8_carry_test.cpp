/*
 * Feeds reads to the splitter and compares the text each one releases, and the bytes left in the
 * caller's carry string at the end.
 */
#include "terminal/utf8_carry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zolvet::terminal {
namespace {

// U+FFFD in UTF-8; it replaces a byte that cannot be part of a character.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> texts;  // one per read
    std::string carry_after;
};

TEST(Utf8Carry, SplitsNeverCutACharacter) {
    const std::string r(kReplacement);
    // F0 9F 98 can still become a character, so it waits in the carry. F8 can start none and is
    // replaced at once.
    const Case cases[] = {
        {"two-byte char split over reads", {"ab\xC3", "\xA9z"}, {"ab", "\xC3\xA9z"}, ""},
        {"three-byte lead and one continuation held", {"x\xE2\x82"}, {"x"}, "\xE2\x82"},
        {"complete three-byte char", {"\xE2\x82\xAC"}, {"\xE2\x82\xAC"}, ""},
        {"four-byte char ending in three continuations", {"\xF0\x9F\x98\x80"}, {"\xF0\x9F\x98\x80"}, ""},
        {"four-byte lead with two continuations held", {"\xF0\x9F\x98"}, {""}, "\xF0\x9F\x98"},
        {"three stray continuation bytes", {"\x80\x80\x80"}, {r + r + r}, ""},
        {"byte above 0xF7 holds nothing", {"a\xF8"}, {"a" + r}, ""},
        {"carry joined with the next read", {"\xF0\x9F", "\x98\x80!"}, {"", "\xF0\x9F\x98\x80!"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string carry;
        // One carry serves all reads of a case, which is how C3 from the first read meets A9 in
        // the second.
        for (std::size_t i = 0; i < c.reads.size(); ++i) EXPECT_EQ(utf8_carry_split(carry, c.reads[i]), c.texts[i]);
        EXPECT_EQ(carry, c.carry_after);
    }
}

TEST(Utf8Carry, FlushTurnsAHeldLeadIntoOneReplacement) {
    std::string carry;
    EXPECT_EQ(utf8_carry_split(carry, "ok\xC3"), "ok");
    EXPECT_EQ(utf8_carry_flush(carry), kReplacement);
    EXPECT_TRUE(carry.empty());
    // The first flush emptied the carry, so nothing is replaced twice.
    EXPECT_EQ(utf8_carry_flush(carry), "");
}

}  // namespace
}  // namespace zolvet::terminal
