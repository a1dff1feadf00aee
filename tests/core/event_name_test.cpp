#include "core/event_name.h"

#include <gtest/gtest.h>

#include <string_view>

namespace zolvet {
namespace {

TEST(EventName, LettersDigitsAndFourMarksOnly) {
    for (std::string_view ok : {"sync:locked", "http-stream-chunk-a_1", "deep-link://new-url", "流-\u0661\u00bd",
                                "Ünïcode", "", "\u2167"}) {
        EXPECT_TRUE(is_event_name(ok)) << ok;
    }
    for (std::string_view bad : {"http-stream-chunk-a b", "http-stream-chunk-a.b", "tab\tname", "new\nline", "a+b",
                                 "x\xff", "emoji-\U0001F600", "nbsp\u00a0name"}) {
        EXPECT_FALSE(is_event_name(bad)) << bad;
    }
}

}  // namespace
}  // namespace zolvet
