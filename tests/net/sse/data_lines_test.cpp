/*
 * Checks DataLineReader, which takes the values of "data:" lines out of an event stream fed in
 * arbitrary pieces. feed hands each value to a callback as soon as its line is complete, and
 * finish delivers a last line that had no line feed. The tests cover exact line parsing, cuts at
 * awkward places, prompt delivery, and the bound on a line's length.
 */
#include "net/sse/data_lines.h"

#include <gtest/gtest.h>

#include <vector>

namespace zolvet::sse_stream {
namespace {

// The data a body yields when it arrives in the given pieces.
std::vector<std::string> data_of(std::initializer_list<std::string_view> pieces) {
    DataLineReader reader;
    std::vector<std::string> out;
    auto collect = [&out](std::string data) { out.push_back(std::move(data)); };
    for (std::string_view piece : pieces) reader.feed(piece, collect);
    // Without finish a body such as "data: end" would yield nothing, as its line was never closed.
    reader.finish(collect);
    return out;
}

using Lines = std::vector<std::string>;

TEST(DataLineReader, DataLinesAreTakenExactly) {
    struct Case {
        std::string_view body;
        Lines data;
    };
    // One space after the colon is dropped and further ones are kept. The field name must be
    // exactly "data" at the start of the line with a colon after it. Lines are not joined into
    // events, so two of them give two values. Only a line feed ends a line: one carriage return
    // before it is removed, and one in the middle stays in the value.
    const Case cases[] = {
        {"data:x\n", {"x"}},
        {"data: x\n", {"x"}},
        {"data:  x\n", {" x"}},
        {"data:\n", {""}},
        {"data: [DONE]\n", {"[DONE]"}},
        {"Data: x\n data: x\ndata\nevent: e\nid: 1\nretry: 5\n: comment\n\n", {}},
        {"data: a\ndata: b\n\n", {"a", "b"}},
        {"data: a\r\n", {"a"}},
        {"data: a\r\r\n", {"a\r"}},
        {"data: a\rdata: b\n", {"a\rdata: b"}},
        {"data: \xFF ok\n", {"\xEF\xBF\xBD ok"}},
        {"data: end", {"end"}},
        {"data: end\r\r", {"end"}},
        {"data: a\n\r", {"a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(data_of({c.body}), c.data);
    }
}

TEST(DataLineReader, LinesSplitAcrossPiecesArriveWhole) {
    EXPECT_EQ(data_of({"data: {", "\"a\":1}", "\n"}), Lines{"{\"a\":1}"});
    const std::string snowman = "\xE2\x98\x83";
    EXPECT_EQ(data_of({"data: " + snowman.substr(0, 1), snowman.substr(1) + "\n"}), Lines{snowman});
    // The field name is cut in one place and the carriage return is parted from its line feed in
    // another; "y" comes only from finish.
    EXPECT_EQ(data_of({"da", "ta: x\r", "\ndata: y"}), (Lines{"x", "y"}));
}

TEST(DataLineReader, EachLineIsHandedOverAsItsLineFeedArrives) {
    DataLineReader reader;
    Lines seen;
    auto collect = [&seen](std::string data) { seen.push_back(std::move(data)); };
    reader.feed("data: one\ndata: tw", collect);
    // "two" must not show up yet, not even in part, because its line is still open.
    EXPECT_EQ(seen, Lines{"one"});
    reader.feed("o\n", collect);
    EXPECT_EQ(seen, (Lines{"one", "two"}));
}


TEST(DataLineReader, ALineLongerThanTheBoundFailsHoweverItIsCut) {
    // A bound of 8 bytes: "data: 12" fits, one byte more does not, whether
    // the line feed came or not and wherever the pieces cut the line.
    struct Case {
        std::vector<std::string_view> pieces;
        bool fits;
    };
    // The bound covers the whole line, field name included, but not the line feed. It applies to
    // every line: ": comment" has 9 bytes and fails though it carries no data, and "12345678" fits
    // until the "9" arrives.
    const Case cases[] = {
        {{"data: 12\ndata: 34\n"}, true},
        {{"data: 12"}, true},
        {{"data", ": 12", "\n"}, true},
        {{"data: 123\n"}, false},
        {{"data: 123"}, false},
        {{"data: 1", "23\n"}, false},
        {{"data: 12", "3"}, false},
        {{"data: 12\n: comment\n"}, false},
        {{"data: 12\n", "12345678", "9"}, false},
    };
    for (const auto& c : cases) {
        DataLineReader reader(8);
        Lines seen;
        auto collect = [&seen](std::string data) { seen.push_back(std::move(data)); };
        auto run = [&] {
            for (std::string_view piece : c.pieces) reader.feed(piece, collect);
            reader.finish(collect);
        };
        SCOPED_TRACE(testing::PrintToString(c.pieces));
        if (c.fits) {
            EXPECT_NO_THROW(run());
        } else {
            // The error may come from feed or from finish, so both run inside the same try.
            try {
                run();
                ADD_FAILURE() << "no error";
            } catch (const Error& e) {
                EXPECT_EQ(e.text(), "event stream line longer than 8 bytes");
            }
        }
    }
}

}  // namespace
}  // namespace zolvet::sse_stream
