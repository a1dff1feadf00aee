#include "mcp_bridge/line_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace zolvet::mcp_bridge {
namespace {

// Hands the input over in pieces of `step` bytes, then ends it (or fails).
LineReader reader_of(std::string input, std::size_t step, bool fail_at_end = false) {
    auto pos = std::make_shared<std::size_t>(0);
    auto data = std::make_shared<std::string>(std::move(input));
    return LineReader([=](char* buffer, std::size_t size) -> ssize_t {
        if (*pos == data->size()) return fail_at_end ? -1 : 0;
        std::size_t n = std::min({size, step, data->size() - *pos});
        std::memcpy(buffer, data->data() + *pos, n);
        *pos += n;
        return static_cast<ssize_t>(n);
    });
}

std::vector<std::string> all_lines(LineReader reader) {
    std::vector<std::string> out;
    while (auto line = reader.next()) out.push_back(*line);
    return out;
}

TEST(BridgeLineReader, SplitsAtLineFeedsAndDropsOneCarriageReturn) {
    struct Case {
        std::string input;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"", {}},
        {"a\nb\n", {"a", "b"}},
        {"a\r\nb", {"a", "b"}},          // the last line may lack its line feed
        {"a\r\r\n", {"a\r"}},             // only one CR before the LF goes
        {"a\rb\n", {"a\rb"}},             // a lone CR is no line end
        {"\n\n", {"", ""}},
        {"tail\r", {"tail\r"}},           // no LF: nothing is removed
        {"[1,2]\n\"x\"\n", {"[1,2]", "\"x\""}},
    };
    for (const Case& c : cases) {
        for (std::size_t step : {1u, 2u, 3u, 100u}) {
            SCOPED_TRACE(testing::PrintToString(c.input) + " step " + std::to_string(step));
            EXPECT_EQ(all_lines(reader_of(c.input, step)), c.lines);
        }
    }
}

TEST(BridgeLineReader, InvalidUtf8OrAReadErrorEndsTheInput) {
    EXPECT_EQ(all_lines(reader_of("ok\n\xff\nnever\n", 4)), std::vector<std::string>{"ok"});
    EXPECT_EQ(all_lines(reader_of("ok\n\xed\xa0\x80\n", 4)), std::vector<std::string>{"ok"});  // a surrogate
    EXPECT_EQ(all_lines(reader_of("ok\nhalf", 3, /*fail_at_end=*/true)), std::vector<std::string>{"ok"});
    EXPECT_EQ(all_lines(reader_of("caf\xc3\xa9\n", 1)), std::vector<std::string>{"caf\xc3\xa9"});
}

TEST(BridgeLineReader, ManyShortLinesInOneReadStayLinear) {
    std::string input;
    for (int i = 0; i < 200000; ++i) input += "x\n";
    EXPECT_EQ(all_lines(reader_of(input, 1 << 20)).size(), 200000u);
}

TEST(BridgeLineReader, MessageTextTrimsUnicodeWhiteSpace) {
    EXPECT_EQ(message_text(" \t{}\xc2\xa0\xe3\x80\x80 "), "{}");  // NBSP and ideographic space
    EXPECT_EQ(message_text("\xe2\x80\x8b{}"), "\xe2\x80\x8b{}");   // a zero-width space is not White_Space
    EXPECT_EQ(message_text(" \r\t "), "");
}

}  // namespace
}  // namespace zolvet::mcp_bridge
