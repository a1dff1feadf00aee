/*
 * Checks how an MCP client is recognised from a request and how its tool calls are counted. A name
 * can come from the request's _meta, from a session table looked up by the mcp-session-id header,
 * or from the User-Agent header. For the label, a name that gives none sends the search on to the
 * next source, while the tally settles on the first name it finds. Table and tally keep state
 * between calls, so tests here build their own.
 */
#include "mcp/client_id.h"

#include <gtest/gtest.h>

#include "mcp/usage_tally.h"

namespace zolvet::mcp {
namespace {

// Without meta_name the body gets no _meta key at all, which leaves the headers as the only
// source; with it, indexing the missing keys creates the nested objects on the way down.
Json call_body(std::string_view tool, std::optional<std::string> meta_name = std::nullopt) {
    Json body = Json::object();
    body["jsonrpc"] = "2.0";
    body["method"] = "tools/call";
    body["params"] = Json::object();
    body["params"]["name"] = tool;
    if (meta_name) body["params"]["_meta"][std::string(kMcpClientInfoKey)]["name"] = *meta_name;
    return body;
}

std::optional<std::string> label_of(const RequestHeaders& headers, const Json& body, SessionClientTable* table) {
    auto label = identify_mcp_client(headers, body, table);
    return label ? std::optional<std::string>(*label) : std::nullopt;
}

// Where the name comes from, what identification answers and what the tally counts.
TEST(McpClientId, SourcesAreTriedInOrder) {
    SessionClientTable table;
    table.remember("s-cursor", "Cursor 1.2");
    table.remember("s-plain", "some editor");
    struct Case {
        std::optional<std::string> meta;
        RequestHeaders headers;
        std::optional<std::string> label;
        std::string tally_key;
    };
    // One name can give a label and a tally key that disagree: "codex with claude code" is
    // labelled codex but counted as claude-code, and "grok-gemini bridge" is labelled grok but
    // counted as gemini.
    const Case cases[] = {
        {"Claude Code", {}, "claude", "mcp.client.claude-code"},
        {"claude-code/2.0", {}, "claude", "mcp.client.claude-code"},
        {"Claude Desktop", {}, "claude", "mcp.client.claude-desktop"},
        {"OpenAI CODEX cli", {}, "codex", "mcp.client.codex"},
        {"codex with claude code", {}, "codex", "mcp.client.claude-code"},
        {"grok-gemini bridge", {}, "grok", "mcp.client.gemini"},
        // A meta name without a label: identification tries the later sources,
        // the tally keeps the meta name.
        {"my-agent", {{"user-agent", "Cursor/0.4"}}, "cursor", "mcp.client.other"},
        {std::nullopt, {{"mcp-session-id", "s-cursor"}, {"user-agent", "codex"}}, "cursor", "mcp.client.cursor"},
        // The session's name gives no label: the User-Agent decides the label,
        // but the tally counts the session's name.
        {std::nullopt, {{"mcp-session-id", "s-plain"}, {"user-agent", "Gemini CLI"}}, "gemini", "mcp.client.other"},
        // Only the first session header counts.
        {std::nullopt, {{"mcp-session-id", "unknown"}, {"mcp-session-id", "s-cursor"}}, std::nullopt, "mcp.client.other"},
        {std::nullopt, {{"user-agent", "curl/8"}, {"user-agent", "codex"}}, std::nullopt, "mcp.client.other"},
        {std::nullopt, {}, std::nullopt, "mcp.client.other"},
        // Header names are matched exactly (the transport lower-cases them).
        {std::nullopt, {{"User-Agent", "codex"}}, std::nullopt, "mcp.client.other"},
    };
    for (const auto& c : cases) {
        Json body = call_body("boards_list", c.meta);
        EXPECT_EQ(label_of(c.headers, body, &table), c.label) << body.dump();
        // A new tally for each case keeps earlier keys out of drain(), whose result is compared
        // whole and in order: client key first, then the surface of boards_list.
        UsageTally tally;
        record_tool_usage(tally, c.headers, body, &table);
        EXPECT_EQ(tally.drain(), (std::vector<std::string>{c.tally_key, "mcp.surface.boards"})) << body.dump();
    }
    // Without a table the session header finds nothing.
    EXPECT_EQ(label_of({{"mcp-session-id", "s-cursor"}}, call_body("boards_list"), nullptr), std::nullopt);
}

TEST(McpClientId, DetectionAndClientInfo) {
    EXPECT_EQ(detect_mcp_client("GROK and Gemini"), "grok");
    EXPECT_EQ(detect_mcp_client("Gemini"), "gemini");
    EXPECT_EQ(detect_mcp_client("CLAUDE"), "claude");
    // Upper and lower case match for ASCII letters, but Ä is not taken for an a.
    EXPECT_EQ(detect_mcp_client("cl\u00c4ude"), std::nullopt);
    EXPECT_EQ(detect_mcp_client(""), std::nullopt);

    // A name is returned only when clientInfo is an object with a string name; the other shapes
    // below yield nullopt instead of throwing.
    EXPECT_EQ(client_info_name(Json::parse(R"({"clientInfo": {"name": "codex", "version": "1"}})")), "codex");
    EXPECT_EQ(client_info_name(Json::parse(R"({"clientInfo": {"name": 5}})")), std::nullopt);
    EXPECT_EQ(client_info_name(Json::parse(R"({"clientInfo": "codex"})")), std::nullopt);
    EXPECT_EQ(client_info_name(Json::parse(R"({})")), std::nullopt);
    EXPECT_EQ(client_info_name(Json::parse(R"([1])")), std::nullopt);
}

TEST(McpClientId, SessionTableIsBoundedAndCutsNames) {
    SessionClientTable table;
    std::string long_name;
    // Odd turns add the two-byte é, so the 300 characters take 450 bytes and a cut counted in
    // bytes would end at a different size.
    for (int i = 0; i < 300; ++i) long_name += i % 2 ? "\u00e9" : "a";
    table.remember("s", long_name);
    auto stored = table.find("s");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), 64u + 64u * 2u);  // 128 characters, half of them two bytes
    EXPECT_EQ(table.find("S"), std::nullopt);   // ids are case-sensitive

    // Together with "s" from above, s1 to s255 make 256 entries, which the table still holds
    // without being emptied.
    for (int i = 1; i < 256; ++i) table.remember("s" + std::to_string(i), "n");
    EXPECT_EQ(table.size(), 256u);
    table.remember("s1", "replaced");  // 256 entries: more than 255, so emptied first
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(table.find("s1"), "replaced");
    EXPECT_EQ(table.find("s2"), std::nullopt);

    // A poisoned table neither stores nor finds names, and identification then ends without a
    // label instead of failing.
    table.poison_for_test();
    table.remember("x", "codex");
    EXPECT_EQ(table.find("x"), std::nullopt);
    EXPECT_EQ(label_of({{"mcp-session-id", "x"}}, call_body("boards_list"), &table), std::nullopt);
}

TEST(McpClientId, ProtocolMetaIsRecognised) {
    struct Case {
        const char* body;
        bool expected;
    };
    // What counts is a key starting with "io.modelcontextprotocol/", slash included, in the _meta
    // of params or of the body itself. A _meta that is present but not an object counts too,
    // whereas an empty object does not.
    const Case cases[] = {
        {R"({"params": {"_meta": {"io.modelcontextprotocol/clientInfo": {}}}})", true},
        {R"({"params": {"_meta": {"io.modelcontextprotocol/": 1}}})", true},
        {R"({"params": {"_meta": {}}})", false},
        {R"({"params": {"_meta": {"progressToken": 1, "io.modelcontextprotocol": 2}}})", false},
        {R"({"params": {"_meta": null}})", true},
        {R"({"params": {"_meta": []}})", true},
        {R"({"_meta": 5})", true},
        {R"({"_meta": {"io.modelcontextprotocol/x": 1}})", true},
        {R"({"_meta": {"x": 1}})", false},
        {R"({"params": 5, "_meta": {}})", false},
        {R"([{"_meta": 5}])", false},
        {R"("_meta")", false},
    };
    for (const auto& c : cases) EXPECT_EQ(has_protocol_meta(Json::parse(c.body)), c.expected) << c.body;
}

TEST(McpUsageTally, RecordsOnlyToolCallsOfToolsWithASurface) {
    UsageTally tally;
    RequestHeaders codex = {{"user-agent", "codex"}};
    // None of the six calls up to the drain may leave anything behind, not even the codex client
    // key, although the header names a known client.
    record_tool_usage(tally, codex, call_body("scopes_list"), nullptr);  // no surface
    record_tool_usage(tally, codex, call_body("no_such_tool"), nullptr);
    record_tool_usage(tally, codex, call_body("Boards_list"), nullptr);  // names match exactly
    Json list = call_body("boards_list");
    list["method"] = "tools/list";
    record_tool_usage(tally, codex, list, nullptr);
    Json unnamed = call_body("boards_list");
    unnamed["params"]["name"] = 5;
    record_tool_usage(tally, codex, unnamed, nullptr);
    record_tool_usage(tally, codex, Json::parse("[1]"), nullptr);
    EXPECT_TRUE(tally.drain().empty());

    record_tool_usage(tally, codex, call_body("board_read"), nullptr);
    record_tool_usage(tally, codex, call_body("boards_list"), nullptr);
    record_tool_usage(tally, codex, call_body("document_read"), nullptr);
    // The three calls share one client and two of them share a surface, yet each key comes out
    // once: repeats collapse until the next drain.
    EXPECT_EQ(tally.drain(),
              (std::vector<std::string>{"mcp.client.codex", "mcp.surface.boards", "mcp.surface.documents"}));
    EXPECT_TRUE(tally.drain().empty());

    record_tool_usage(tally, codex, call_body("boards_list"), nullptr);
    tally.poison_for_test();
    record_tool_usage(tally, codex, call_body("media_upload"), nullptr);
    EXPECT_TRUE(tally.drain().empty());
}

}  // namespace
}  // namespace zolvet::mcp
