/*
 * Checks how an HTTP response is turned into what the bridge hands back to its client. The content
 * type decides whether a response is an event stream and which charset its body is decoded with,
 * and a plain body becomes either one output line or none. The tests call these steps separately,
 * each with literal input.
 */
#include "mcp_bridge/routing.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace zolvet::mcp_bridge {
namespace {

MessageFields with_id(std::string_view message) { return message_fields(parse_strict(message)); }

TEST(BridgeRouting, PlainAnswersBecomeAtMostOneLine) {
    const MessageFields request = with_id(R"({"id":7,"method":"ping"})");
    const MessageFields notification = with_id(R"({"method":"notifications/initialized"})");
    struct Case {
        long status;
        std::optional<std::string> body;  // nullopt: the body could not be read
        const MessageFields* fields;
        std::optional<std::string> line;
    };
    // An id means the sender waits for an answer, so an empty or unreadable body turns into an
    // error line carrying that id, except under status 202, where nothing is written. A
    // notification has no id and gets no such error. A body of only white space counts as empty,
    // as the 401 case shows. In a body that is passed on, CR and LF each become a space, because a
    // line break inside it would split the message in two.
    const Case cases[] = {
        {202, "", &notification, std::nullopt},
        {202, "", &request, std::nullopt},
        {200, "", &notification, std::nullopt},
        {200, "", &request,
         R"({"jsonrpc":"2.0","id":7,"error":{"code":1001,"message":"HTTP 200: Zolvet refused the request"}})"},
        {401, " \n", &request,
         "{\"jsonrpc\":\"2.0\",\"id\":7,\"error\":{\"code\":1001,\"message\":\"HTTP 401: the MCP token was rejected "
         "(regenerate it in Zolvet \xe2\x86\x92 Settings \xe2\x86\x92 MCP)\"}}"},
        {404, "", &request,
         R"({"jsonrpc":"2.0","id":7,"error":{"code":1001,"message":"HTTP 404: Zolvet refused the request"}})"},
        {400, R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600}})", &request,
         R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600}})"},  // a 4xx body is passed on unchanged
        {200, "{\"a\":1}\r\n", &request, "{\"a\":1}  "},            // flattened, not trimmed
        {202, "not json", &notification, "not json"},
        {200, std::nullopt, &request,
         R"({"jsonrpc":"2.0","id":7,"error":{"code":1001,"message":"Zolvet did not finish answering"}})"},
        {202, std::nullopt, &request, std::nullopt},
        {500, std::nullopt, &notification, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body.value_or("<failed>"));
        EXPECT_EQ(plain_answer_line(c.status, c.body, *c.fields), c.line);
    }
}

TEST(BridgeRouting, EventStreamByContentType) {
    // The media type is matched without regard to case, and parameters after the semicolon do not
    // matter as long as the whole value is visible ASCII.
    EXPECT_TRUE(is_event_stream("text/event-stream"));
    EXPECT_TRUE(is_event_stream("TEXT/Event-Stream; charset=UTF-8"));
    EXPECT_TRUE(is_event_stream("text/event-stream\t;x=1"));
    EXPECT_FALSE(is_event_stream("application/json"));
    EXPECT_FALSE(is_event_stream(" text/event-stream"));
    EXPECT_FALSE(is_event_stream("text/event-stream; name=caf\xc3\xa9"));  // not visible ASCII
}

TEST(BridgeRouting, BodyTextByCharset) {
    EXPECT_EQ(body_text("caf\xc3\xa9", "application/json"), "caf\xc3\xa9");
    EXPECT_EQ(body_text("bad\xff", "application/json"), "bad\xef\xbf\xbd");
    // Byte 0x80 comes out as the euro sign, so the ISO-8859-1 label is read as windows-1252, as
    // browsers do. An unknown charset is read as UTF-8 instead, where a lone 0xe9 is invalid and
    // becomes U+FFFD.
    EXPECT_EQ(body_text("caf\xe9\x80", "application/json; charset=\"ISO-8859-1\""), "caf\xc3\xa9\xe2\x82\xac");
    EXPECT_EQ(body_text("caf\xe9", "text/plain; charset=unknown-thing"), "caf\xef\xbf\xbd");
}

}  // namespace
}  // namespace zolvet::mcp_bridge
