#include "core/utf8.h"

#include <gtest/gtest.h>

namespace zolvet {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubsequence) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    const Case cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"caf\xE9", "caf\xEF\xBF\xBD"},
        {"\xE2\x82", "\xEF\xBF\xBD"},             // truncated: one replacement
        {"\xE2\x82x", "\xEF\xBF\xBDx"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
        {"a\x80" "b", "a\xEF\xBF\xBD" "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
        EXPECT_EQ(utf8_lossy(c.in), c.out);
        EXPECT_EQ(utf8_lossy_moved(std::string(c.in)), c.out);
    }
}

// The moving form answers what utf8_lossy answers, at every position an
// invalid byte can take among the eight-byte ASCII runs, and hands valid
// input back in the same buffer.
TEST(Utf8Lossy, MovedFormAnswersTheSameAndKeepsValidBuffers) {
    const std::string_view breaks[] = {"\xFF", "\xE2\x82", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC3"};
    for (std::size_t at = 0; at < 20; ++at) {
        for (std::string_view piece : breaks) {
            std::string in = std::string(at, 'a') + std::string(piece) + "\xC3\xA9" + std::string(at % 9, 'b');
            SCOPED_TRACE(testing::PrintToString(in));
            EXPECT_EQ(utf8_valid_prefix(in), at);
            EXPECT_EQ(utf8_lossy_moved(std::string(in)), utf8_lossy(in));
        }
    }
    std::string valid = std::string(1000, 'x') + "\xF0\x9F\x98\x80\xC3\xA9";
    EXPECT_EQ(utf8_valid_prefix(valid), valid.size());
    const char* buffer = valid.data();
    std::string out = utf8_lossy_moved(std::move(valid));
    EXPECT_EQ(out.data(), buffer);
}

}  // namespace
}  // namespace zolvet
