/*
 * Checks how one JSON-RPC message becomes a set of HTTP headers. message_fields takes the id,
 * method, protocol version and name out of the parsed message, and request_headers joins them with
 * a token and an optional client name. Text that a header cannot carry as plain ASCII appears in a
 * Base64 wrapper, whose rules the first table pins on its own. The tests share no state, so they
 * can run in any order.
 */
#include "mcp_bridge/message.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "mcp_bridge/header_value.h"

namespace zolvet::mcp_bridge {
namespace {

TEST(BridgeHeaderValue, PlainAsciiStaysAndEverythingElseIsBase64) {
    struct Case {
        std::string_view text;
        std::string_view value;
    };
    // Base64 covers the UTF-8 bytes, not the characters: the five bytes of "caf\xc3\xa9" give
    // Y2Fmw6k= between the prefix =?base64? and the suffix ?=. Text that already has this form is
    // wrapped again, since a reader that decodes once would otherwise get back something other
    // than what was sent.
    const Case cases[] = {
        {"", ""},
        {"tools/call", "tools/call"},
        {"2026-07-28", "2026-07-28"},
        {"a b~", "a b~"},
        {"caf\xc3\xa9", "=?base64?Y2Fmw6k=?="},
        {"tab\there", "=?base64?dGFiCWhlcmU=?="},  // a control character
        {"del\x7f", "=?base64?ZGVsfw==?="},
        {"=?base64?eA==?=", "=?base64?PT9iYXNlNjQ/ZUE9PT89?="},  // already looks encoded: once more
        {"=?base64?\?=", "=?base64?PT9iYXNlNjQ/Pz0=?="},         // 11 bytes: still looks encoded
        {"=?base64?=", "=?base64?PT9iYXNlNjQ/PQ==?="},           // prefix and suffix share a "?": encoded
        {"=?x?=", "=?x?="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(encode_header_value(c.text), c.value);
    }
}

TEST(BridgeMessage, FieldsComeFromTheTopLevelObject) {
    struct Case {
        std::string_view message;
        std::string id;  // compact, or "-" for none
        std::string method;
        std::string version;
        std::string name;  // "-" for none
    };
    // Which member supplies the name depends on the method: resources/read takes params.uri even
    // when a name is present, and tools/list yields none although params has one. Members of the
    // wrong type count as absent, and so does a null id. An id keeps its JSON form, so 7, "7" and
    // 1.0 stay distinct and an answer can repeat it exactly.
    const Case cases[] = {
        {R"({"id":7,"method":"tools/call","params":{"name":"search","_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
         "7", "tools/call", "2026-07-28", "search"},
        {R"({"id":"7","method":"prompts/get","params":{"name":"p"}})", "\"7\"", "prompts/get", "", "p"},
        {R"({"id":1.0,"method":"resources/read","params":{"uri":"zolvet://doc/1","name":"n"}})", "1.0",
         "resources/read", "", "zolvet://doc/1"},
        {R"({"id":null,"method":"tools/call","params":{"name":5}})", "-", "tools/call", "", "-"},
        {R"({"id":2,"method":"tools/call"})", "2", "tools/call", "", "-"},
        {R"({"method":"tools/list","params":{"name":"x"}})", "-", "tools/list", "", "-"},
        {R"({"id":3,"method":7,"params":{"_meta":{"io.modelcontextprotocol/protocolVersion":1}}})", "3", "", "", "-"},
        {R"([{"id":1,"method":"ping"}])", "-", "", "", "-"},
        {R"("text")", "-", "", "", "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        MessageFields f = message_fields(parse_strict(c.message));
        EXPECT_EQ(f.id ? to_compact(*f.id) : "-", c.id);
        EXPECT_EQ(f.method, c.method);
        EXPECT_EQ(f.protocol_version, c.version);
        EXPECT_EQ(f.name.value_or("-"), c.name);
        // An answer still needs an id member when the message had none, so answer_id falls back to
        // JSON null.
        EXPECT_EQ(to_compact(answer_id(f)), c.id == "-" ? "null" : c.id);
    }
}

TEST(BridgeMessage, HeadersInOrderEmptyOnesIncluded) {
    MessageFields f = message_fields(parse_strict(R"({"id":1,"method":"tools/call","params":{"name":"n\u00e9"}})"));
    // The list is compared whole, so order counts as well as content. In User-Agent only the
    // client name is encoded: the three bytes of "A\tB" become QQlC, and the "via" part stays
    // readable behind it.
    Headers expected = {
        {"Content-Type", "application/json"},
        {"Accept", "application/json, text/event-stream"},
        {"MCP-Protocol-Version", ""},
        {"Mcp-Method", "tools/call"},
        {"Authorization", "Bearer tok"},
        {"User-Agent", "=?base64?QQlC?= (via zolvet-mcp-bridge)"},
        {"Mcp-Name", "=?base64?bsOp?="},
    };
    EXPECT_EQ(request_headers(f, "tok", std::string("A\tB")), expected);

    // An empty message still yields six headers, with empty values where nothing is known; only
    // Mcp-Name is left out when there is no name.
    Headers bare = request_headers(message_fields(parse_strict("{}")), "", std::nullopt);
    ASSERT_EQ(bare.size(), 6u);
    EXPECT_EQ(bare[3], (std::pair<std::string, std::string>{"Mcp-Method", ""}));
    EXPECT_EQ(bare[4], (std::pair<std::string, std::string>{"Authorization", "Bearer "}));
    EXPECT_EQ(bare[5], (std::pair<std::string, std::string>{"User-Agent", "zolvet-mcp-bridge"}));
}

TEST(BridgeMessage, InitializeAnnouncesTheClientNameCutTo128CodePoints) {
    auto name_of = [](const Json& message) { return announced_client_name(message); };
    Json init = {{"method", "initialize"}, {"params", {{"clientInfo", {{"name", std::string(200, 'a')}}}}}};
    EXPECT_EQ(name_of(init), std::string(128, 'a'));
    std::string wide;
    for (int i = 0; i < 128; ++i) wide += "\xe2\x82\xac";  // 128 three-byte characters stay whole
    // The limit counts code points, not bytes: the 128 characters take 384 bytes and all stay,
    // while the "x" is number 129 and is dropped.
    init["params"]["clientInfo"]["name"] = wide + "x";
    EXPECT_EQ(name_of(init), wide);
    init["params"]["clientInfo"]["name"] = 5;
    EXPECT_EQ(name_of(init), std::nullopt);
    // A well-formed clientInfo is ignored outside initialize.
    EXPECT_EQ(name_of(Json{{"method", "ping"}, {"params", {{"clientInfo", {{"name", "x"}}}}}}), std::nullopt);
}

}  // namespace
}  // namespace zolvet::mcp_bridge
