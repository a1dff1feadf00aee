/*
 * Checks the reading of FTP control replies. ReplyReader is fed one line at a time and answers
 * NeedMore, Done or Invalid; after Done, take hands over the code and the joined text. The other
 * functions pick a port or a path out of such a text and give nothing when it does not fit.
 */
#include "ftp/client/reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zolvet::ftp {
namespace {

struct ReplyCase {
    std::vector<std::string> lines;
    int code;
    std::string text;
};

// Feeds every line whatever the steps in between say, so only the last step is reported.
FtpReply read_all(const std::vector<std::string>& lines, ReplyReader::Step* last = nullptr) {
    ReplyReader reader;
    ReplyReader::Step step = ReplyReader::Step::NeedMore;
    for (const auto& line : lines) step = reader.feed(line);
    if (last) *last = step;
    return reader.take();
}

// A multi-line reply ends at its own code followed by a space. The first and last lines lose their
// code, while lines between stay whole, including the blank before MDTM.
TEST(FtpReply, SingleAndMultiLineReplies) {
    const ReplyCase cases[] = {
        {{"220 Welcome"}, 220, "Welcome"},
        {{"230"}, 230, ""},
        {{"211-Features:", " MDTM", "211 End"}, 211, "Features:\n MDTM\nEnd"},
        // Inside a multi-line reply, another code or "code-" is text.
        {{"150-first", "226 not the end", "150-still text", "150 last"}, 150, "first\n226 not the end\n150-still text\nlast"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines.front());
        ReplyReader::Step step;
        FtpReply reply = read_all(c.lines, &step);
        EXPECT_EQ(step, ReplyReader::Step::Done);
        EXPECT_EQ(reply.code, c.code);
        EXPECT_EQ(reply.text, c.text);
    }
}

// The code must be three digits in range, followed by a space, a hyphen or the end of the line.
TEST(FtpReply, MalformedFirstLinesAreInvalid) {
    for (std::string line : std::vector<std::string>{"", "22", "abc hello", "600 out of range", "099 low", "220_x", std::string(9000, '2')}) {
        SCOPED_TRACE(line.substr(0, 20));
        ReplyReader reader;
        EXPECT_EQ(reader.feed(line), ReplyReader::Step::Invalid);
    }
}

TEST(FtpReply, EndlessMultiLineReplyIsCut) {
    ReplyReader reader;
    ASSERT_EQ(reader.feed("211-start"), ReplyReader::Step::NeedMore);
    ReplyReader::Step step = ReplyReader::Step::NeedMore;
    // The bound on i makes a reader that never gives up fail the test instead of looping forever.
    for (std::size_t i = 0; i < kMaxReplyLines + 1 && step == ReplyReader::Step::NeedMore; ++i) step = reader.feed("x");
    EXPECT_EQ(step, ReplyReader::Step::Invalid);
}

TEST(FtpReply, PassiveReplies) {
    struct Case {
        std::string_view text;
        std::optional<std::uint16_t> pasv;
        std::optional<std::uint16_t> epsv;
    };
    // A PASV port is the fifth number times 256 plus the sixth: 4,1 gives 1025 and 200,10 gives
    // 51210. Port 0 is refused in both forms, and neither parser takes the other's form.
    const Case cases[] = {
        {"Entering Passive Mode (10,0,0,1,4,1).", 1025, std::nullopt},
        {"Entering Passive Mode 127,0,0,1,200,10", 51210, std::nullopt},
        {"Entering Passive Mode (1,2,3,4,256,1)", std::nullopt, std::nullopt},
        {"Entering Passive Mode (1,2,3,4,0,0)", std::nullopt, std::nullopt},
        {"Entering Passive Mode (1,2,3)", std::nullopt, std::nullopt},
        {"Entering Extended Passive Mode (|||6446|)", std::nullopt, 6446},
        {"Entering Extended Passive Mode (!!!70000!)", std::nullopt, std::nullopt},
        {"Entering Extended Passive Mode (|||0|)", std::nullopt, std::nullopt},
        {"Entering Extended Passive Mode (||1|2|)", std::nullopt, std::nullopt},
        {"Entering Extended Passive Mode (|||12)", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_pasv_port(c.text), c.pasv);
        EXPECT_EQ(parse_epsv_port(c.text), c.epsv);
    }
}

TEST(FtpReply, PwdPath) {
    EXPECT_EQ(parse_pwd_path("\"/home/u\" is the current directory"), "/home/u");
    // A doubled quote stands for one quote in the path, so of the three at the end two give a
    // quote and the third closes it.
    EXPECT_EQ(parse_pwd_path("\"/a \"\"b\"\"\" here"), "/a \"b\"");
    EXPECT_EQ(parse_pwd_path("no quotes"), std::nullopt);
    EXPECT_EQ(parse_pwd_path("\"unterminated"), std::nullopt);
}

}  // namespace
}  // namespace zolvet::ftp
