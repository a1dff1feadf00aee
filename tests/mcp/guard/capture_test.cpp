#include "mcp/guard/capture.h"

#include <gtest/gtest.h>

namespace zolvet::mcp::guard {
namespace {

const std::string kToken = "0123456789abcdef0123456789abcdef";
const std::string kStart = "\x1b]7771;A;" + kToken + "\x07";
const std::string kEnd = "\x1b]7771;Z;" + kToken + ";";

std::optional<ssh::CapturedCommand> feed_in_pieces(AgentPtyCapture& capture, std::string_view stream, std::size_t piece) {
    std::optional<ssh::CapturedCommand> out;
    for (std::size_t i = 0; i < stream.size(); i += piece) {
        auto got = capture.feed(stream.substr(i, piece));
        if (got) {
            EXPECT_FALSE(out) << "a second result";
            out = got;
        }
    }
    return out;
}

TEST(AgentCapture, WrappedCommandIsWrittenByteForByte) {
    EXPECT_EQ(wrap_agent_command("echo hi", "0123abcd"),
              "unset PS1; PS1=\"$(printf '\\033]133;A;%s\\007' '0123abcd')zolvet$ \"; "
              "zolvet_run=$(base64 -d <<'ZOLVET_0123abcd'\nZWNobyBoaQ==\nZOLVET_0123abcd\n); zolvet_decoded=$?; "
              "printf '%s\\n' \"$zolvet_run\"; printf '\\033]7771;A;%s\\007' '0123abcd'; "
              "if [ \"$zolvet_decoded\" -eq 0 ]; then command eval \"$zolvet_run\"; else echo 'the command could not be "
              "decoded on this server (base64 -d failed)' >&2; (exit 127); fi; printf '\\033]7771;Z;%s;%d\\007' "
              "'0123abcd' \"$?\"\n");
    EXPECT_EQ(AgentPtyCapture("0123abcd").wrap("echo hi"), wrap_agent_command("echo hi", "0123abcd"));
}

// However long the command and whatever it holds, no typed line is longer
// than a terminal keeps, and no byte a line editor acts on is typed.
TEST(AgentCapture, TypedLinesAreShortAndHoldNoEditingKeys) {
    const std::string token = "0123456789abcdef0123456789abcdef";
    for (const std::string& command : {std::string(16'384, '/'), std::string("rm -f a/on\tb; echo !x; ls ~\x7f"),
                                       std::string("cat <<'EOF'\nZOLVET_x\nEOF\n")}) {
        std::string typed = wrap_agent_command(command, token);
        std::size_t start = 0;
        while (start < typed.size()) {
            std::size_t end = typed.find('\n', start);
            ASSERT_NE(end, std::string::npos);
            std::string_view line(typed.data() + start, end - start);
            EXPECT_LT(line.size(), 400u);
            for (char c : line) {
                EXPECT_TRUE(c >= 0x20 && c < 0x7f && c != '!') << int(c);
            }
            start = end + 1;
        }
    }
}

TEST(AgentCapture, MarksAreFoundWhateverTheSplit) {
    // The echo of the typed command and the earlier prompt never reach the
    // output; the prompt after the end mark does not end it early.
    const std::string stream = "\x1b]133;A\x07zolvet$ printf '\\033]7771;A;%s\\007' '" + kToken + "'\r\n" + kStart +
                               "hello\r\n\x1b[1;31mred\x1b[0m\tx\x1b]0;title\x07" + kEnd + "0\x07\x1b]133;A\x07zolvet$ ";
    for (std::size_t piece : {1u, 2u, 7u, 41u, 42u, 4096u}) {
        SCOPED_TRACE(piece);
        AgentPtyCapture capture(kToken);
        auto got = feed_in_pieces(capture, stream, piece);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->exit_code, 0);
        if (piece == 4096) {
            EXPECT_EQ(got->output, "hello\nred\tx");
        } else {
            // A control sequence split between two cleaning rounds may leave
            // its tail; the text itself is always there.
            EXPECT_NE(got->output.find("hello\n"), std::string::npos);
        }
        EXPECT_FALSE(capture.feed(kStart + "more" + kEnd + "1\x07"));  // ignored after the result
        EXPECT_EQ(capture.finish(9).exit_code, 0);                       // the stored result
    }
}

TEST(AgentCapture, ReadsTheStatusAfterTheEndMark) {
    struct Case {
        std::string tail;
        std::int32_t code;
    };
    const Case cases[] = {
        {"0\x07", 0},           {" 3 \x07", 3},   {"-3\x07", -3},         {"+5\x07", 5},
        {"+-5\x07", -1},        {"x\x07", -1},    {"\x07", -1},           {"-\x07", -1},
        {"2147483647\x07", 2147483647},           {"2147483648\x07", -1}, {"-2147483648\x07", INT32_MIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tail);
        AgentPtyCapture capture(kToken);
        auto got = feed_in_pieces(capture, kStart + "o" + kEnd + c.tail, 3);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->exit_code, c.code);
        EXPECT_EQ(got->output, "o");
    }
}

TEST(AgentCapture, OnlyTheRunsPromptBeforeTheEndMarkMeansAnAbandonedLine) {
    const std::string prompt = "\x1b]133;A;" + kToken + "\x07zolvet$ ";
    AgentPtyCapture capture(kToken);
    auto got = feed_in_pieces(capture, kStart + "partial^C\r\n" + prompt, 5);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->exit_code, 130);
    EXPECT_EQ(got->output, "partial^C\n");

    // Prompt marks the command prints (a recorded session, a nested shell,
    // an earlier run's prompt) are output, and the run goes on to its end.
    const std::string printed[] = {"\x1b]133;A\x07", "\x1b]133;A;\x07",
                                   "\x1b]133;A;fedcba98765432100123456789abcdef\x07"};
    for (const std::string& mark : printed) {
        SCOPED_TRACE(mark.substr(1));
        AgentPtyCapture other(kToken);
        auto done = feed_in_pieces(other, kStart + "before" + mark + "after\r\n" + kEnd + "0\x07" + prompt, 3);
        ASSERT_TRUE(done);
        EXPECT_EQ(done->exit_code, 0);
        EXPECT_NE(done->output.find("before"), std::string::npos);
        EXPECT_NE(done->output.find("after\n"), std::string::npos);
    }
}

TEST(AgentCapture, OutputIsCappedAndTheStatusStillRead) {
    AgentPtyCapture capture(kToken);
    std::string big(300'000, 'a');
    auto got = feed_in_pieces(capture, kStart + big + kEnd + "4\x07", 8192);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->output.size(), 262'144u);
    EXPECT_EQ(got->exit_code, 4);
}

TEST(AgentCapture, FinishAnswersWhatWasHeld) {
    AgentPtyCapture never_started(kToken);
    EXPECT_FALSE(never_started.feed(std::string(100, 'e') + "tail"));
    ssh::CapturedCommand early = never_started.finish(-1);
    EXPECT_EQ(early.exit_code, -1);
    EXPECT_LE(early.output.size(), 41u);  // only the held-back bytes
    EXPECT_EQ(early.output.substr(early.output.size() - 4), "tail");

    AgentPtyCapture cut(kToken);
    EXPECT_FALSE(cut.feed(kStart + "partial \xc3"));
    ssh::CapturedCommand got = cut.finish(-1);
    EXPECT_EQ(got.output, "partial \xef\xbf\xbd");  // a cut character is replaced, not passed on
}

TEST(AgentCapture, AnEndMarkWithoutBelCannotGrowTheBufferWithoutEnd) {
    // A hostile remote prints the end mark and then never a BEL.
    AgentPtyCapture capture(kToken);
    EXPECT_FALSE(capture.feed(kStart + "out" + kEnd + "12"));
    auto got = capture.feed(std::string(100, '9'));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->exit_code, -1);
    EXPECT_EQ(got->output, "out");
}

}  // namespace
}  // namespace zolvet::mcp::guard
