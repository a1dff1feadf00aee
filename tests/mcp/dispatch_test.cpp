// Tool dispatch against the real tool table, with the interface played by an
// in-process listener of "mcp:request" and native tools and the rate limiter
// by small stand-ins.
#include "mcp/dispatch/dispatch.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "mcp/activity.h"
#include "mcp/dispatch/forwarder.h"
#include "mcp/dispatch/native_tool_seam.h"
#include "mcp/dispatch/rate_limit_seam.h"
#include "mcp/registry/registry.h"
#include "server_fixture.h"

namespace zolvet::mcp {
namespace {

namespace asio = boost::asio;

// Gives the same preset answer to each check, whatever the surface or flags, and counts how often
// it was asked. Without a refusal set, calls pass. The count shows whether a call got as far as
// the limiter, which tests use to pin down the order of the dispatch steps.
class ScriptedLimiter final : public ToolRateLimiter {
public:
    void reset() override {}
    std::optional<RateRefusal> check(std::optional<McpSurface>, bool, bool) override {
        ++calls;
        return refusal;
    }
    int calls = 0;
    std::optional<RateRefusal> refusal;
};

// Records the name of each native call and drops its arguments. The answer is copied out, so one
// preset serves repeated calls until a test replaces it.
class ScriptedNativeTools final : public NativeToolHandler {
public:
    asio::awaitable<NativeToolAnswer> call(std::string name, Json) override {
        names.push_back(name);
        co_return answer;
    }
    void stop() override {}
    std::vector<std::string> names;
    // The default failure has no code, the form that dispatch reports as not_ready.
    NativeToolAnswer answer = NativeToolFailure{std::nullopt, "not here"};
};

// The interface's answer to each forwarded call; none: it stays silent.
struct UiAnswer {
    // Chooses which of the two optionals matters: result on success, error on failure. Either may
    // be left out, and dispatch then fills in null or a general failure.
    bool ok = true;
    std::optional<Json> result;
    std::optional<Json> error;
};

// Wires the real dispatch, forwarder, pending calls and activity log to the scripted parts. A test
// sets grants, then ui, native->answer or limiter->refusal, and makes its call; afterwards it
// reads the result and the activity entries. Grants, counts and entries build up over the life of
// one Dispatcher, so expected entries list the calls made so far.
struct Dispatcher {
    test::ServerApp server{std::nullopt};
    std::shared_ptr<PendingCalls> pending = std::make_shared<PendingCalls>();
    std::shared_ptr<McpActivity> activity = std::make_shared<McpActivity>();
    std::shared_ptr<ScriptedLimiter> limiter = std::make_shared<ScriptedLimiter>();
    std::shared_ptr<ScriptedNativeTools> native = std::make_shared<ScriptedNativeTools>();
    // Uses server and pending, so both have to be declared above it. The 300 ms limit bounds how
    // long a test waits when the interface stays silent.
    std::shared_ptr<ToolCallForwarder> forwarder =
        std::make_shared<ToolCallForwarder>(server.app, pending, std::chrono::milliseconds(300));
    std::optional<UiAnswer> ui;
    SurfaceGrants grants;

    Dispatcher() {
        // Plays the interface: the reqId in the payload ties the answer to the pending call it
        // belongs to. With ui unset nothing is delivered, and the call ends by the forwarder's
        // time limit. The listener captures this, so a Dispatcher has to stay where it was built.
        server.app.listen("mcp:request", [this](const Json& payload) {
            if (!ui) return;
            deliver_tool_answer(*pending, payload["reqId"].get<std::uint64_t>(), ui->ok, ui->result, ui->error,
                                std::nullopt);
        });
    }
    // Replaces both flags of one surface and leaves the other surfaces alone. The destructive
    // switch is separate and stays off here.
    void grant(McpSurface surface, bool read, bool write) { grants.surfaces[static_cast<std::size_t>(surface)] = {read, write}; }

    // Runs the dispatch coroutine through the server's runtime and hands back its result, so tests
    // can be written as plain sequential calls.
    DispatchResult call(std::string name, Json arguments) {
        DispatchContext context{limiter, activity, forwarder, native, std::nullopt};
        return test::run_task(server.runtime, dispatch_tool_call(context, grants, std::move(name), std::move(arguments)));
    }
    // For calls that should end in a tool result, failed ones included. A DispatchError marks the
    // test as failed and yields a null Json, so the checks after it still run.
    Json result(std::string name, Json arguments) {
        DispatchResult r = call(std::move(name), std::move(arguments));
        EXPECT_TRUE(std::holds_alternative<Json>(r));
        return std::holds_alternative<Json>(r) ? std::get<Json>(r) : Json();
    }
    // Reduces each activity entry to whether it was allowed and why not; a missing reason becomes
    // JSON null, so an untroubled call compares equal to {true, nullptr}.
    std::vector<std::pair<bool, Json>> entries() {
        std::vector<std::pair<bool, Json>> out;
        for (const auto& e : activity->lock()->entries) out.emplace_back(e.allowed, e.reason ? Json(*e.reason) : Json());
        return out;
    }
};

// The code is JSON-RPC's "invalid params". Missing grants give this same error, so a caller cannot
// learn from the answer that a tool exists.
const DispatchError kUnknown{-32602, "Unknown tool"};

TEST(McpDispatch, UnknownAndUngrantedToolsAnswerAlike) {
    Dispatcher d;
    EXPECT_EQ(d.call("no_such_tool", Json::object()), DispatchResult(kUnknown));
    EXPECT_EQ(d.call("document_read", Json::object()), DispatchResult(kUnknown));
    d.grant(McpSurface::Memory, false, true);  // write without read: no reading tool
    EXPECT_EQ(d.call("memory_list", Json::object()), DispatchResult(kUnknown));
    d.grant(McpSurface::Documents, true, true);  // write granted, destructive switch off
    EXPECT_EQ(d.call("document_delete", Json{{"node_id", "n"}}), DispatchResult(kUnknown));
    // Only the activity log tells the cases apart: an unknown name, a surface without the needed
    // grant, and a destructive tool whose switch is off.
    EXPECT_EQ(d.entries(), (std::vector<std::pair<bool, Json>>{{false, "unknown_tool"},
                                                              {false, "surface_not_granted"},
                                                              {false, "surface_not_granted"},
                                                              {false, "destructive_not_granted"}}));
    // Refusals by name or grant come before the limiter and therefore do not use up any rate
    // allowance.
    EXPECT_EQ(d.limiter->calls, 0);
}

TEST(McpDispatch, ScopesListIsGrantedByTheFirstFiveSurfacesOnly) {
    SurfaceGrants grants;
    grants.surfaces[static_cast<std::size_t>(McpSurface::Terminal)] = {true, true};
    grants.surfaces[static_cast<std::size_t>(McpSurface::Graph)] = {true, true};
    // Full access to Terminal and Graph is not enough; below, read access to Collections alone is.
    EXPECT_EQ(authorize_tool(grants, "scopes_list"), ToolAccess::SurfaceNotGranted);
    grants.surfaces[static_cast<std::size_t>(McpSurface::Collections)] = {true, false};
    EXPECT_EQ(authorize_tool(grants, "scopes_list"), ToolAccess::Allowed);
    EXPECT_EQ(authorize_tool(grants, "Scopes_list"), ToolAccess::UnknownTool);
}

// A failure's error object: its structured content, or (for a tool that
// declares an outputSchema) the JSON of its second text item.
Json error_object(const Json& r) {
    // Looks at structuredContent first, so it works for tools with and without a schema. When
    // neither place holds an error it returns null, and the caller's comparison fails instead of
    // an index going out of range.
    if (r.contains("structuredContent")) return r["structuredContent"];
    if (!r["content"].is_array() || r["content"].size() < 2) return nullptr;
    return parse_strict(r["content"][1]["text"].get<std::string>());
}

TEST(McpDispatch, ArgumentsAreCheckedOneLevelDeep) {
    Dispatcher d;
    d.grant(McpSurface::Documents, true, true);
    d.grant(McpSurface::Collections, true, true);
    struct Case {
        const char* tool;
        const char* arguments;
        const char* message;
    };
    // The cases pin which message wins. A null document_id counts as missing, not as a wrong type,
    // and a scope of 5 stops at the type check, while "personal/" has the right type and is
    // refused for its form.
    const Case cases[] = {
        {"document_read", "[]", "Invalid arguments: arguments must be an object"},
        {"document_read", R"({"document_id":null})", "Invalid arguments: missing required argument: document_id"},
        {"document_read", R"({"document_id":"d","x":1})", "Invalid arguments: unknown argument: x"},
        {"document_read", R"({"document_id":7})", "Invalid arguments: argument document_id has the wrong type"},
        {"document_read", R"({"document_id":"d","format":"pdf"})",
         "Invalid arguments: argument format is not one of the allowed values"},
        {"document_create_folder", R"({"name":"n","parent_id":3})",
         "Invalid arguments: argument parent_id has the wrong type"},
        {"environments_list", R"({"any":1})", "Invalid arguments: unknown argument: any"},
        {"documents_tree", R"({"scope":"personal/"})",
         "Invalid arguments: scope must be \"personal\", \"personal/<workspaceId>\" or \"team:<teamId>\"."},
        {"documents_tree", R"({"scope":5})", "Invalid arguments: argument scope has the wrong type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        Json r = d.result(c.tool, parse_strict(c.arguments));
        EXPECT_EQ(r["isError"], true);
        EXPECT_EQ(error_object(r), Json({{"error", "invalid_arguments"}}));
        EXPECT_EQ(r["content"][0], Json({{"type", "text"}, {"text", c.message}}));
    }
    // All nine calls reach the limiter although none has valid arguments, so malformed calls use
    // up the rate allowance too.
    EXPECT_EQ(d.limiter->calls, static_cast<int>(std::size(cases)));  // counted before the check
    EXPECT_EQ(d.entries().back(), (std::pair<bool, Json>{false, "invalid_arguments"}));
}

TEST(McpDispatch, RateLimitRefusalIsAToolResult) {
    Dispatcher d;
    d.grant(McpSurface::Documents, true, false);
    d.limiter->refusal = RateRefusal{"read", 42};
    Json r = d.result("documents_tree", Json::object());
    // Comparing the dumped text also fixes the order of the keys, and shows the 42 seconds both in
    // the sentence for people and as a number for programs.
    EXPECT_EQ(r.dump(),
              R"({"content":[{"type":"text","text":"Rate limited; retry in 42s."}],"structuredContent":{"error":"rate_limited","retryAfterSeconds":42,"bucket":"read"},"isError":true})");
    EXPECT_EQ(d.entries().back(), (std::pair<bool, Json>{false, "rate_limited"}));
}

TEST(McpDispatch, SilentInterfaceAndNativeFailuresWithoutCodeAreNotReady) {
    Dispatcher d;
    d.grant(McpSurface::Documents, true, false);
    d.grant(McpSurface::Terminal, true, false);
    const Json not_ready = Json{{"error", "not_ready"}};
    // With ui unset this call waits out the forwarder's 300 ms before it fails.
    EXPECT_EQ(error_object(d.result("documents_tree", Json::object())), not_ready);  // nobody answers
    EXPECT_EQ(error_object(d.result("terminal_list_connections", Json::object())), not_ready);
    // The documents_tree call is absent here, because it went to the interface and not to the
    // native handler.
    EXPECT_EQ(d.native->names, std::vector<std::string>{"terminal_list_connections"});
    // A native failure with a code keeps it: the code becomes the error, and the message appears
    // both in the object and as the text.
    d.native->answer = NativeToolFailure{std::string("vault_locked"), "Unlock the vault."};
    Json r = d.result("terminal_command_result", Json{{"approvalId", "a"}});
    EXPECT_EQ(error_object(r), Json({{"error", "vault_locked"}, {"message", "Unlock the vault."}}));
    EXPECT_EQ(r["content"][0]["text"], "Unlock the vault.");
    // A failure with a code is logged as allowed, since the tool did answer; the two not_ready
    // calls are logged as not allowed.
    EXPECT_EQ(d.entries(), (std::vector<std::pair<bool, Json>>{{false, "not_ready"}, {false, "not_ready"}, {true, nullptr}}));
}

TEST(McpDispatch, FailureObjectKeepsItsKeysBehindTheCode) {
    Dispatcher d;
    d.grant(McpSurface::Documents, true, false);
    // The message comes first on purpose: the result below must move error to the front and leave
    // message and rev in their order. Comparing the dumps makes that order count.
    d.ui = UiAnswer{false, std::nullopt, parse_strict(R"({"message":"Stale.","error":"conflict","rev":"7"})")};
    Json r = d.result("documents_tree", Json::object());
    EXPECT_EQ(r["structuredContent"].dump(), R"({"error":"conflict","message":"Stale.","rev":"7"})");
    EXPECT_EQ(r["content"][0]["text"], "Stale.");
    // A failure without an error object gets a general code and sentence.
    d.ui = UiAnswer{false, std::nullopt, std::nullopt};
    r = d.result("documents_tree", Json::object());
    EXPECT_EQ(r["structuredContent"], Json({{"error", "tool_failed"}}));
    EXPECT_EQ(r["content"][0]["text"], "The tool could not complete.");
}

TEST(McpDispatch, SuccessCarriesTheResultAndItsResourceLinks) {
    Dispatcher d;
    d.grant(McpSurface::Documents, true, false);
    Json links = Json::array({Json{{"type", "resource_link"}, {"uri", "a"}}, Json{{"type", "resource_link"}, {"uri", "b"}}});
    d.ui = UiAnswer{true, Json{{"tree", Json::array()}, {"resourceLinks", links}}, std::nullopt};
    Json r = d.result("documents_tree", Json::object());
    EXPECT_EQ(r["isError"], false);
    // One text item plus the two links makes three, so content[2] is the second link. The links
    // also stay inside the text and the structured content, which both hold the whole result.
    ASSERT_EQ(r["content"].size(), 3u);
    EXPECT_EQ(r["content"][0]["text"], d.ui->result->dump(2));
    EXPECT_EQ(r["content"][2], links[1]);
    EXPECT_EQ(r["structuredContent"], *d.ui->result);
    d.ui = UiAnswer{true, std::nullopt, std::nullopt};  // ok without a result: null
    EXPECT_EQ(d.result("documents_tree", Json::object())["structuredContent"], nullptr);
}

// The text item is made of the redacted result: written out first, a line
// break would be the two characters \ n and hide the key before it.
TEST(McpDispatch, SecretsAreRedactedBeforeTheResultBecomesText) {
    Dispatcher d;
    d.grant(McpSurface::Documents, true, false);
    d.grant(McpSurface::Terminal, true, false);
    // Covers three ways of writing a secret: " = ", ": " and a bare "=". The separators, the line
    // breaks and the harmless first line must survive; only the values are replaced.
    const Json secret_log{{"log", "build ok\npassword = hunter2-pass\ntoken: tok3n-value-99\nsecret=abc\n"}};
    d.ui = UiAnswer{true, secret_log, std::nullopt};
    d.native->answer = secret_log;
    // One tool is answered by the interface and the other by the native handler, so redaction is
    // checked on both paths.
    for (auto [tool, arguments] : {std::pair{"documents_tree", Json::object()},
                                   std::pair{"terminal_command_result", Json{{"approvalId", "a1"}}}}) {
        SCOPED_TRACE(tool);
        Json r = d.result(tool, arguments);
        const std::string text = r["content"][0]["text"].get<std::string>();
        EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
        EXPECT_EQ(text.find("tok3n"), std::string::npos) << text;
        EXPECT_EQ(text.find("abc"), std::string::npos) << text;
        // Still the pretty JSON of the (redacted) structured content.
        EXPECT_EQ(Json::parse(text), r["structuredContent"]);
        EXPECT_EQ(r["structuredContent"]["log"],
                  "build ok\npassword = <REDACTED>\ntoken: <REDACTED>\nsecret=<REDACTED>\n");
    }
}

TEST(McpDispatch, TheToolListIsBuiltOncePerSetOfGrants) {
    SurfaceGrants none;
    SurfaceGrants documents;
    documents.surfaces[static_cast<std::size_t>(McpSurface::Documents)] = {true, false};
    SurfaceGrants every;
    // Binding by reference is needed to change the array itself. The destructive switch is set
    // apart from the surfaces; without it the size check at the end would fall short of the whole
    // registry.
    for (SurfaceGrant& grant : every.surfaces) grant = {true, true};
    every.destructive = true;
    for (const SurfaceGrants& grants : {none, documents, every}) {
        // The expected list is put together tool by tool in registry order, so the cached list has
        // to agree with authorize_tool in both content and order.
        Json expected = Json::array();
        for (const ToolDef& tool : tool_registry()) {
            if (authorize_tool(grants, tool.name) == ToolAccess::Allowed) expected.push_back(build_tool_definition(tool));
        }
        std::shared_ptr<const Json> listed = granted_tool_definitions(grants);
        EXPECT_EQ(*listed, expected);
        // Compares the shared pointers, not the JSON behind them, so an equal list built a second
        // time would fail.
        EXPECT_EQ(granted_tool_definitions(grants), listed);  // the same list, not built again
    }
    EXPECT_EQ(granted_tool_definitions(every)->size(), tool_registry().size());
}

TEST(McpDispatch, ResultBreakingItsOutputSchemaIsWithheld) {
    Dispatcher d;
    d.grant(McpSurface::Documents, true, true);
    // The interface reports success, but an object with only an id does not meet the tool's output
    // schema, so the result is replaced by an error.
    d.ui = UiAnswer{true, Json{{"id", "f1"}}, std::nullopt};
    Json r = d.result("document_create_folder", Json{{"name", "n"}});
    EXPECT_EQ(error_object(r), Json({{"error", "write_failed"}}));
    // rfind with position 0 tests for a prefix: it gives 0 only if the text starts with these
    // words.
    EXPECT_EQ(r["content"][0]["text"].get<std::string>().rfind("The tool ran but its result did not match", 0), 0u);
    // One call leaves two entries, both allowed: the tool had already run when its result was
    // found not to match.
    EXPECT_EQ(d.entries(), (std::vector<std::pair<bool, Json>>{{true, nullptr}, {true, "output_schema_mismatch"}}));
}

TEST(McpDispatch, ScopeLabelsStayHiddenWithoutDocumentsBoardsOrCalendar) {
    Dispatcher d;
    d.grant(McpSurface::Memory, true, false);
    Json scopes = parse_strict(
        R"({"scopes":[{"scope":"personal","label":"Me"},{"scope":"team:t1","label":"Team"},{"scope":"personal/w","label":"W"}]})");
    d.ui = UiAnswer{true, scopes, std::nullopt};
    Json r = d.result("scopes_list", Json::object());
    // The scope "personal" keeps its label; the team and the workspace lose theirs but stay in the
    // list.
    EXPECT_EQ(r["structuredContent"].dump(),
              R"({"scopes":[{"scope":"personal","label":"Me"},{"scope":"team:t1"},{"scope":"personal/w"}]})");
    // Adds Calendar to the Memory grant, and the same answer now comes through with its labels
    // unchanged.
    d.grant(McpSurface::Calendar, true, false);
    EXPECT_EQ(d.result("scopes_list", Json::object())["structuredContent"], scopes);
}

TEST(McpDispatch, ErrorResultDataOverwritesTheCodeKey) {
    // The data is merged over {"error":"a"}: its error "b" replaces the value while the key keeps
    // its first place, and x follows. Data that is not an object, like the array below, is left
    // out.
    Json r = tool_error_result("a", "m", Json{{"x", 1}, {"error", "b"}});
    EXPECT_EQ(r["structuredContent"].dump(), R"({"error":"b","x":1})");
    EXPECT_EQ(tool_error_result("a", "m", Json::array({1}))["structuredContent"], Json({{"error", "a"}}));
}


// An SDK client checks structured content against the tool's outputSchema,
// failures included: a tool with a schema fails without structured content,
// whatever failed; one without a schema keeps the error form.
TEST(McpDispatch, FailuresOfAToolWithAnOutputSchemaCarryNoStructuredContent) {
    struct Case {
        const char* what;
        // Runs after the grant and before the call, on a Dispatcher built for this case alone, so
        // no refusal or answer carries over to the next one.
        std::function<void(Dispatcher&)> arrange;
        Json arguments;
        Json expected;
    };
    const std::vector<Case> cases = {
        {"arguments", [](Dispatcher&) {}, Json{{"name", 3}}, Json{{"error", "invalid_arguments"}}},
        {"rate limit", [](Dispatcher& d) { d.limiter->refusal = RateRefusal{"write", 5}; }, Json{{"name", "n"}},
         Json{{"error", "rate_limited"}, {"retryAfterSeconds", 5}, {"bucket", "write"}}},
        {"nobody answers", [](Dispatcher&) {}, Json{{"name", "n"}}, Json{{"error", "not_ready"}}},
        {"failure object",
         [](Dispatcher& d) { d.ui = UiAnswer{false, std::nullopt, Json{{"error", "conflict"}, {"message", "Stale."}}}; },
         Json{{"name", "n"}}, Json{{"error", "conflict"}, {"message", "Stale."}}},
        {"withheld result", [](Dispatcher& d) { d.ui = UiAnswer{true, Json{{"id", "f1"}}, std::nullopt}; },
         Json{{"name", "n"}}, Json{{"error", "write_failed"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Dispatcher d;
        d.grant(McpSurface::Documents, true, true);
        c.arrange(d);
        Json r = d.result("document_create_folder", c.arguments);
        EXPECT_EQ(r["isError"], true);
        EXPECT_FALSE(r.contains("structuredContent")) << r.dump();
        ASSERT_EQ(r["content"].size(), 2u);
        // The error object moves to the second text item as JSON, which keeps it readable for
        // programs without structured content.
        EXPECT_EQ(parse_strict(r["content"][1]["text"].get<std::string>()), c.expected);
        EXPECT_EQ(std::vector<std::string>({"content", "isError"}),
                  (std::vector<std::string>{r.begin().key(), std::next(r.begin()).key()}));
    }
    // The counterpart: documents_tree keeps its error object in structuredContent, and the single
    // content item is the message.
    Dispatcher d;
    d.grant(McpSurface::Documents, true, false);
    Json r = d.result("documents_tree", Json{{"scope", 5}});
    EXPECT_EQ(r["structuredContent"], Json({{"error", "invalid_arguments"}}));
    EXPECT_EQ(r["content"].size(), 1u);
}

}  // namespace
}  // namespace zolvet::mcp
