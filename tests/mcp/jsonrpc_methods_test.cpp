#include "mcp/transport/jsonrpc_methods.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/json.h"
#include "mcp/protocol/discover.h"
#include "run_sync.h"

namespace zolvet::mcp {
namespace {

// A dispatch that answers from a table of tool name -> result (or failure)
// and records the calls.
struct StubServer {
    static boost::asio::awaitable<DispatchResult> answer(StubServer* server, std::string name, Json arguments) {
        server->calls.emplace_back(name, arguments);
        auto it = server->answers.find(name);
        if (it == server->answers.end()) co_return DispatchError{-32602, "Unknown tool"};
        co_return it->second;
    }

    std::map<std::string, DispatchResult> answers;
    std::vector<std::pair<std::string, Json>> calls;
    SessionClientTable sessions;
    bool subscriptions_available = true;

    McpMethodContext context() {
        McpMethodContext c;
        c.version = "9.8.7";
        c.sessions = &sessions;
        c.dispatch = [this](const std::string& name, const Json& arguments) { return answer(this, name, arguments); };
        c.listable = [](const ToolDef& tool) { return tool.name == "boards_list" || tool.name == "documents_tree"; };
        c.open_subscription = [this](bool, bool) -> std::optional<std::any> {
            if (!subscriptions_available) return std::nullopt;
            return std::any(42);
        };
        return c;
    }
};

McpReply reply_of(const McpHttpOutcome& outcome) {
    EXPECT_TRUE(std::holds_alternative<McpReply>(outcome));
    return std::get<McpReply>(outcome);
}

std::string text_of(const McpHttpOutcome& outcome) {
    McpReply reply = reply_of(outcome);
    return std::to_string(reply.status) + (reply.body ? " " + to_compact(*reply.body) : "");
}

McpHttpOutcome session(StubServer& server, std::string_view body, std::string_view revision = "2025-11-25") {
    const Json parsed = Json::parse(body);
    return test::run_sync(handle_session_message(parsed, std::string(revision), server.context()));
}

constexpr std::string_view kMeta = R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"Zolvet","version":"9.8.7"}})";

TEST(SessionMessage, EnvelopeNotificationsPingAndUnknownMethods) {
    StubServer server;
    EXPECT_EQ(text_of(session(server, R"({"jsonrpc":2,"id":1,"method":"ping"})")),
              R"(400 {"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})");
    EXPECT_EQ(text_of(session(server, R"({"jsonrpc":"1.0","id":1,"method":"ping"})")),
              R"(400 {"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})");
    EXPECT_EQ(text_of(session(server, R"({"jsonrpc":"2.0","id":null,"method":"ping"})")),
              R"(200 {"jsonrpc":"2.0","id":null,"result":{}})");
    EXPECT_EQ(text_of(session(server, R"({"jsonrpc":"2.0","method":"ping"})")), "202");
    EXPECT_EQ(text_of(session(server, R"({"jsonrpc":"2.0","method":"notifications/initialized"})")), "202");
    EXPECT_EQ(text_of(session(server, R"({"jsonrpc":"2.0","id":"p","method":"prompts/list"})")),
              R"(404 {"jsonrpc":"2.0","id":"p","error":{"code":-32601,"message":"Method not found"}})");
    // Session-era clients cannot reach the 2026-07-28 methods.
    EXPECT_EQ(reply_of(session(server, R"({"jsonrpc":"2.0","id":1,"method":"server/discover"})")).status, 404);
}

TEST(SessionMessage, InitializeGivesAFreshSessionRememberedWithItsClient) {
    StubServer server;
    const char* body = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"clientInfo":{"name":"codex-cli"}}})";
    McpReply first = reply_of(session(server, body, "2025-06-18"));
    McpReply second = reply_of(session(server, body, "2025-06-18"));
    ASSERT_TRUE(first.session_id && second.session_id);
    EXPECT_EQ(first.session_id->size(), 32u);
    EXPECT_EQ(first.session_id->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(*first.session_id, *second.session_id);
    EXPECT_EQ(server.sessions.find(*first.session_id), "codex-cli");
    const Json& result = (*first.body)["result"];
    EXPECT_EQ(to_compact(result["capabilities"]), R"({"tools":{"listChanged":false},"resources":{"listChanged":false}})");
    EXPECT_EQ(result["protocolVersion"], "2025-06-18");
    EXPECT_EQ(to_compact(result["serverInfo"]), R"({"name":"Zolvet","version":"9.8.7"})");
    EXPECT_EQ(result["instructions"], std::string(mcp_instructions()));
    EXPECT_FALSE(result.contains("resultType"));
}

TEST(JsonRpcMethods, ToolsListAndCall) {
    StubServer server;
    McpReply listed = reply_of(session(server, R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"x"}})"));
    ASSERT_EQ(listed.status, 200);
    const Json& result = (*listed.body)["result"];
    std::vector<std::string> names;
    for (const auto& tool : result["tools"]) names.push_back(tool["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"documents_tree", "boards_list"}));  // table order
    EXPECT_EQ(result["ttlMs"], 60000);
    EXPECT_EQ(result["resultType"], "complete");
    EXPECT_EQ(to_compact(result["_meta"]), R"({"io.modelcontextprotocol/serverInfo":{"name":"Zolvet","version":"9.8.7"}})");

    server.answers["boards_list"] = Json::parse(R"({"content":[],"structuredContent":{},"isError":false,"_meta":{"x":1}})");
    EXPECT_EQ(text_of(test::run_sync(handle_jsonrpc_method("tools/call", 5, Json::parse(R"({"name":"boards_list"})"), server.context()))),
              R"(200 {"jsonrpc":"2.0","id":5,"result":{"content":[],"structuredContent":{},"isError":false,"_meta":{"x":1},"resultType":"complete"}})");
    EXPECT_EQ(to_compact(server.calls.back().second), "{}");
    EXPECT_EQ(text_of(test::run_sync(handle_jsonrpc_method("tools/call", 6, Json::parse(R"({"arguments":[1]})"), server.context()))),
              R"(400 {"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"Unknown tool"}})");
    EXPECT_EQ(server.calls.back().first, "");
    EXPECT_EQ(to_compact(server.calls.back().second), "[1]");
}

TEST(JsonRpcMethods, DiscoverListenAndUnknown) {
    StubServer server;
    McpReply discover = reply_of(test::run_sync(handle_jsonrpc_method("server/discover", "d", Json::object(), server.context())));
    EXPECT_EQ((*discover.body)["result"]["supportedVersions"], Json::array({"2026-07-28"}));
    EXPECT_EQ((*discover.body)["result"]["cacheScope"], "private");

    EXPECT_EQ(text_of(test::run_sync(handle_jsonrpc_method("subscriptions/listen", 3,
                                            Json::parse(R"({"notifications":{"toolsListChanged":"true"}})"), server.context()))),
              R"(400 {"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Invalid params"}})");
    McpHttpOutcome opened = test::run_sync(handle_jsonrpc_method(
        "subscriptions/listen", 4, Json::parse(R"({"notifications":{"resourcesListChanged":true}})"), server.context()));
    ASSERT_TRUE(std::holds_alternative<McpStream>(opened));
    EXPECT_FALSE(std::get<McpStream>(opened).tools_list_changed);
    EXPECT_TRUE(std::get<McpStream>(opened).resources_list_changed);
    EXPECT_EQ(std::get<McpStream>(opened).id, 4);
    server.subscriptions_available = false;
    EXPECT_EQ(text_of(test::run_sync(handle_jsonrpc_method("subscriptions/listen", 4,
                                            Json::parse(R"({"notifications":{"toolsListChanged":true}})"), server.context()))),
              R"(503 {"jsonrpc":"2.0","id":4,"error":{"code":1002,"message":"No subscription stream is available"}})");
    EXPECT_EQ(reply_of(test::run_sync(handle_jsonrpc_method("initialize", 1, Json::object(), server.context()))).status, 404);
    EXPECT_EQ(reply_of(test::run_sync(handle_jsonrpc_method("ping", 1, Json::object(), server.context()))).status, 404);
}

Json resources_of(std::string_view prefix, int count) {
    Json list = Json::array();
    for (int i = 0; i < count; ++i) list.push_back({{"uri", std::string(prefix) + std::to_string(i)}});
    return list;
}

Json tool_result(Json structured) { return {{"content", Json::array()}, {"structuredContent", std::move(structured)}, {"isError", false}}; }

TEST(ResourcesList, PagingMergesBothToolsAndScopes) {
    StubServer server;
    server.answers["documents_tree"] = tool_result(
        {{"resources", resources_of("d", 30)}, {"scopesConsulted", {"personal", "team:a"}}, {"scopesUnavailable", Json::array()}});
    server.answers["boards_list"] = tool_result(
        {{"resources", resources_of("b", 25)}, {"scopesConsulted", {"team:a", "team:b"}}, {"scopesUnavailable", {"team:c"}}});
    auto list = [&](std::string_view params) {
        McpReply reply = reply_of(test::run_sync(handle_resources_list(Json::parse(params), 1, server.context())));
        EXPECT_EQ(reply.status, 200);
        return (*reply.body)["result"];
    };
    Json first = list("{}");
    EXPECT_EQ(first["resources"].size(), 50u);
    EXPECT_EQ(first["resources"][30]["uri"], "b0");
    EXPECT_EQ(first["scopesConsulted"], Json::parse(R"(["personal","team:a","team:b"])"));
    EXPECT_EQ(first["scopesUnavailable"], Json::parse(R"(["team:c"])"));
    EXPECT_EQ(first["nextCursor"], "NTA");
    std::string keys;
    for (auto it = first.begin(); it != first.end(); ++it) keys += it.key() + ",";
    EXPECT_EQ(keys, "resources,scopesConsulted,scopesUnavailable,nextCursor,ttlMs,cacheScope,resultType,_meta,");

    Json second = list(R"({"cursor":"NTA"})");
    EXPECT_EQ(second["resources"].size(), 5u);
    EXPECT_FALSE(second.contains("nextCursor"));
    EXPECT_EQ(list(R"({"pageSize":0})")["resources"].size(), 1u);
    EXPECT_EQ(list(R"({"pageSize":1000})")["resources"].size(), 50u);
    EXPECT_EQ(list(R"({"pageSize":-3})")["resources"].size(), 50u);
    EXPECT_EQ(list(R"({"pageSize":2.5})")["resources"].size(), 50u);
    EXPECT_EQ(list(R"({"pageSize":7,"cursor":""})")["nextCursor"], "Nw");
    EXPECT_EQ(list(R"({"cursor":"OTk5"})")["resources"].size(), 0u);  // beyond the end
    EXPECT_EQ(text_of(test::run_sync(handle_resources_list(Json::parse(R"({"cursor":"M"})"), 2, server.context()))),
              R"(400 {"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Invalid params"}})");

    // Exactly 50 in total: no cursor. A failing tool and one reporting an
    // error contribute nothing.
    server.answers["documents_tree"] = DispatchError{-32000, "not_ready"};
    EXPECT_EQ(list("{}")["resources"].size(), 25u);
    server.answers["documents_tree"] = Json{{"isError", true}, {"structuredContent", {{"resources", resources_of("x", 3)}}}};
    server.answers["boards_list"] = tool_result({{"resources", resources_of("b", 50)}});
    Json exact = list("{}");
    EXPECT_EQ(exact["resources"].size(), 50u);
    EXPECT_FALSE(exact.contains("nextCursor"));
}

TEST(ResourcesRead, DocumentsAndBoards) {
    StubServer server;
    server.answers["document_read"] = tool_result({{"text", "# Notes"}, {"agentNote", true}, {"updatedAt", 951782400000}});
    McpReply doc = reply_of(test::run_sync(handle_resources_read(Json::parse(R"({"uri":"zolvet://documents/personal%2fws1/doc:1"})"), 1,
                                                  server.context())));
    ASSERT_EQ(doc.status, 200);
    EXPECT_EQ(to_compact(server.calls.back().second), R"({"document_id":"doc:1","scope":"personal/ws1"})");
    EXPECT_EQ(to_compact((*doc.body)["result"]),
              R"({"contents":[{"uri":"zolvet://documents/personal%2Fws1/doc%3A1","mimeType":"text/markdown","text":"# Notes",)"
              R"("annotations":{"audience":["assistant"],"priority":0.9,"lastModified":"2000-02-29T00:00:00.000Z"}}],)"
              R"("ttlMs":60000,"cacheScope":"private","resultType":"complete",)" + std::string(kMeta) + "}");

    server.answers["board_read"] = tool_result({{"lists", Json::array({"a"})}, {"updatedAt", 1.5}});
    McpReply board = reply_of(test::run_sync(handle_resources_read(Json::parse(R"({"uri":"zolvet://boards/team%3Aacme/b-1"})"), 2,
                                                    server.context())));
    ASSERT_EQ(board.status, 200);
    EXPECT_EQ(to_compact(server.calls.back().second), R"({"board_id":"b-1","scope":"team:acme"})");
    const Json& entry = (*board.body)["result"]["contents"][0];
    EXPECT_EQ(entry["mimeType"], "application/json");
    EXPECT_EQ(entry["text"], "{\n  \"lists\": [\n    \"a\"\n  ],\n  \"updatedAt\": 1.5\n}");
    EXPECT_EQ(to_compact(entry["annotations"]), R"({"audience":["user","assistant"],"priority":0.4})");

    const std::string not_found = R"({"code":-32602,"message":"Resource not found"})";
    for (const char* params : {R"({"uri":"zolvet://calendar/personal/x"})", R"({"uri":5})", "{}"}) {
        SCOPED_TRACE(params);
        EXPECT_EQ(text_of(test::run_sync(handle_resources_read(Json::parse(params), 3, server.context()))),
                  R"(400 {"jsonrpc":"2.0","id":3,"error":)" + not_found + "}");
    }
    server.answers["board_read"] = Json{{"isError", true}};
    EXPECT_EQ(reply_of(test::run_sync(handle_resources_read(Json::parse(R"({"uri":"zolvet://boards/personal/b"})"), 4, server.context()))).status, 400);
    server.answers.erase("board_read");
    EXPECT_EQ(reply_of(test::run_sync(handle_resources_read(Json::parse(R"({"uri":"zolvet://boards/personal/b"})"), 4, server.context()))).status, 400);
}

}  // namespace
}  // namespace zolvet::mcp
