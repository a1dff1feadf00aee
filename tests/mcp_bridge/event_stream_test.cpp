#include "mcp_bridge/event_stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/json.h"

namespace zolvet::mcp_bridge {
namespace {

// Every way of cutting the stream into two reads gives the same events.
std::vector<std::string> events_split_everywhere(std::string_view stream) {
    std::vector<std::string> whole;
    {
        EventStreamParser parser;
        whole = parser.feed(stream);
    }
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        EventStreamParser parser;
        std::vector<std::string> got = parser.feed(stream.substr(0, cut));
        for (auto& e : parser.feed(stream.substr(cut))) got.push_back(std::move(e));
        EXPECT_EQ(got, whole) << "cut at " << cut;
    }
    return whole;
}

TEST(BridgeEventStream, ParserKeepsDataFieldsAcrossReads) {
    struct Case {
        std::string_view stream;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"data: {\"a\":1}\n\n", {"{\"a\":1}"}},
        {"data:x\n\ndata: x\n\ndata:  x\n\n", {"x", "x", " x"}},
        {"data: hello\ndata: world\n\n", {"hello\nworld"}},
        {"data\n\n", {""}},
        {"data:\n\n", {""}},
        {"event: message\nid: 4\nretry: 10\ndata: d\n\n", {"d"}},
        {": comment\n\n\ndata: d\r\n\r\ndata: e\r\rdata: f\n\n", {"d", "e", "f"}},
        {"data: unfinished\n", {}},
        {"data: a\n\ndata: b", {"a"}},
        {"Data: x\ndata : y\n\n", {}},
        {"data: caf\xe9\n\n", {"caf\xef\xbf\xbd"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.stream)));
        EXPECT_EQ(events_split_everywhere(c.stream), c.events);
    }
}

TEST(BridgeEventStream, OutputTextIsCompactJsonOrFlattenedText) {
    EXPECT_EQ(event_output_text("{\"b\": 1,\n\"a\":\n [1, 2]}"), R"({"b":1,"a":[1,2]})");
    EXPECT_EQ(event_output_text("hello\nworld"), "hello world");
    EXPECT_EQ(event_output_text(""), "");
    EXPECT_EQ(event_output_text("1.0"), "1.0");
}

TEST(BridgeEventStream, AnsweredOnlyByTheSameIdOfTheSameKind) {
    struct Case {
        std::string_view text;
        Json id;
        bool answers;
    };
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":3,"result":{}})", 3, true},
        {R"({"jsonrpc":"2.0","id":"3","result":{}})", 3, false},
        {R"({"jsonrpc":"2.0","id":3.0,"result":{}})", 3, false},
        {R"({"id":3,"method":"x"})", 3, false},
        {R"({"id":{"b":1,"a":2}})", Json::parse(R"({"a":2,"b":1})"), true},
        {R"([{"id":3}])", 3, false},
        {"not json", 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(answers_message(c.text, c.id), c.answers);
    }
}

// A body handed over in the given pieces, then ended (or failed).
class ScriptedBody : public BodySource {
public:
    ScriptedBody(std::vector<std::string> pieces, bool fail_at_end = false)
        : pieces_(std::move(pieces)), fail_at_end_(fail_at_end) {}
    ssize_t read(char* buffer, std::size_t size) override {
        EXPECT_EQ(size, kRelayReadSize);
        if (next_ == pieces_.size()) return fail_at_end_ ? -1 : 0;
        const std::string& piece = pieces_[next_++];
        std::size_t n = std::min(size, piece.size());
        std::memcpy(buffer, piece.data(), n);
        return static_cast<ssize_t>(n);
    }

private:
    std::vector<std::string> pieces_;
    std::size_t next_ = 0;
    bool fail_at_end_;
};

// The lines pump_event_stream writes, read back from a pipe.
std::vector<std::string> relayed(ScriptedBody body, const Json& id) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    {
        OutputWriter out(fds[1]);
        pump_event_stream(body, out, id);
    }
    ::close(fds[1]);
    std::string all;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) all.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t lf; (lf = all.find('\n', start)) != std::string::npos; start = lf + 1) {
        lines.push_back(all.substr(start, lf - start));
    }
    EXPECT_EQ(start, all.size()) << "every line ends with a line feed";
    return lines;
}

constexpr std::string_view kClosed3 =
    R"({"jsonrpc":"2.0","id":3,"error":{"code":1001,"message":"Zolvet closed the notification stream; send subscriptions/listen again"}})";

TEST(BridgeEventStream, RelayWritesEachEventAndTheClosingErrorWhenUnanswered) {
    // A JSON object split over two data lines and over two reads.
    EXPECT_EQ(relayed(ScriptedBody({"data: {\"jsonrpc\":\"2.0\",\"method\":\"n\",\n", "data: \"params\":{}}\r", "\n\n"}), 3),
              (std::vector<std::string>{R"({"jsonrpc":"2.0","method":"n","params":{}})", std::string(kClosed3)}));
    // Answered by id 3: no closing error, whatever follows.
    EXPECT_EQ(relayed(ScriptedBody({"data: {\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{}}\n\ndata: x\n\n"}), 3),
              (std::vector<std::string>{R"({"jsonrpc":"2.0","id":3,"result":{}})", "x"}));
    // The id as a string of the digit: not the answer.
    EXPECT_EQ(relayed(ScriptedBody({"data: {\"id\":\"3\",\"result\":{}}\n\n"}), 3),
              (std::vector<std::string>{R"({"id":"3","result":{}})", std::string(kClosed3)}));
    // A read failure ends the stream like its end; the unfinished event is dropped.
    EXPECT_EQ(relayed(ScriptedBody({"data: {\"a\":1}\n\ndata: lost\n"}, /*fail_at_end=*/true), 3),
              (std::vector<std::string>{R"({"a":1})", std::string(kClosed3)}));
    // A stream opened by a message without id never writes the closing error.
    EXPECT_EQ(relayed(ScriptedBody({"data: 1\n\n"}), nullptr), (std::vector<std::string>{"1"}));
    EXPECT_EQ(relayed(ScriptedBody({}), nullptr), (std::vector<std::string>{}));
}

TEST(BridgeEventStream, AnEventThatNeverEndsCostsABoundedBuffer) {
    std::vector<std::string> pieces;
    pieces.push_back("data: ");
    for (std::size_t held = 0; held <= kMaxHeldEventBytes; held += kRelayReadSize) {
        pieces.emplace_back(kRelayReadSize, 'x');
    }
    pieces.push_back("\n\n");  // never reached: the stream counts as broken first
    EXPECT_EQ(relayed(ScriptedBody(std::move(pieces)), 3), (std::vector<std::string>{std::string(kClosed3)}));
}

TEST(BridgeEventStream, AClosedOutputEndsTheRelaySilently) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    OutputWriter out(fds[1]);
    out.close();
    ScriptedBody body({"data: 1\n\n"});
    pump_event_stream(body, out, 3);  // returns without writing or blocking
    ::close(fds[1]);
    char c;
    EXPECT_EQ(::read(fds[0], &c, 1), 0);
    ::close(fds[0]);
}

}  // namespace
}  // namespace zolvet::mcp_bridge
