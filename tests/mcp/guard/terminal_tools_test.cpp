#include "mcp/guard/tools/terminal_tools.h"

#include <gtest/gtest.h>

#include "core/base64.h"
#include "mcp/guard/broker_fixture.h"

namespace zolvet::mcp::guard {
namespace {

struct FakeHost final : TerminalHost {
    std::vector<AllowedConnection> allowed{{"c1", "Box", std::nullopt}, {"team:x", "Team", std::nullopt},
                                           {"c2", "Locked", std::nullopt}, {"c3", "Newer", std::nullopt},
                                           {"c4", "Gone", std::nullopt}};
    bool visible = true;
    std::vector<AllowedConnection> allowed_connections() override { return allowed; }
    std::variant<ResolvedConnection, ConnectionRefusal> resolve_connection(const std::string& id) override {
        if (id == "c2") return ConnectionRefusal::VaultLocked;
        if (id == "c3") return ConnectionRefusal::VaultUpdateRequired;
        if (id == "c4") return ConnectionRefusal::NotAvailable;
        return ResolvedConnection{"Box", "127.0.0.1", "u", 22};
    }
    bool terminal_visible_tab() override { return visible; }
};

class TerminalToolsTest : public ::testing::Test {
protected:
    test::BrokerRig rig;
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    TerminalTools tools{host, rig.broker};

    ToolAnswer call(std::string_view name, const std::string& args) { return tools.call(name, Json::parse(args)); }
    std::string error_of(std::string_view name, const std::string& args) {
        ToolAnswer answer = call(name, args);
        if (!std::holds_alternative<ToolError>(answer)) return "<no error>";
        return std::get<ToolError>(answer).code + ": " + std::get<ToolError>(answer).message;
    }
    std::string approval_of(std::string_view name, const std::string& args) {
        ToolAnswer answer = call(name, args);
        if (!std::holds_alternative<Json>(answer)) return "";
        return std::get<Json>(answer)["approvalId"].get<std::string>();
    }
    // Clears the waiting slot for the next proposal.
    void refuse_waiting(const std::string& id) { rig.broker->resolve_terminal_approval(id, false, false, false); }
};

TEST_F(TerminalToolsTest, ListsTheNormalisedAllowList) {
    host->allowed.push_back({" c1 ", "Again", std::nullopt});
    ToolAnswer answer = call("terminal_list_connections", "{}");
    EXPECT_EQ(std::get<Json>(answer).dump(),
              R"({"connections":[{"connId":"c1","name":"Box"},{"connId":"c2","name":"Locked"},)"
              R"({"connId":"c3","name":"Newer"},{"connId":"c4","name":"Gone"}]})");
    host->allowed = {{"a/b", "x", std::nullopt}};
    EXPECT_EQ(std::get<Json>(call("terminal_list_connections", "{}")).dump(), R"({"connections":[]})");
    EXPECT_TRUE(std::holds_alternative<NotHandled>(call("terminal_other", "{}")));
}

TEST_F(TerminalToolsTest, ProposesACommandAndCollectsIt) {
    ToolAnswer answer = call("terminal_run_command", R"({"connId":" c1 ","command":"  ls -la","timeoutSeconds":0})");
    ASSERT_TRUE(std::holds_alternative<Json>(answer));
    Json json = std::get<Json>(answer);
    std::string id = json["approvalId"];
    EXPECT_EQ(json.dump(), R"({"status":"awaiting_approval","approvalId":")" + id +
                               R"(","expiresInSeconds":120,"pollAfterSeconds":5})");
    EXPECT_EQ(rig.events->payloads[0]["command"], "  ls -la");  // proposed as it came
    EXPECT_EQ(rig.events->payloads[0]["connId"], "c1");
    EXPECT_EQ(rig.events->payloads[0]["defaultVisible"], true);
    EXPECT_EQ(error_of("terminal_run_command", R"({"connId":"c1","command":"ls"})"),
              "busy: Another command is already waiting for the user's approval. Wait for it to be answered before "
              "proposing another one.");
    EXPECT_EQ(std::get<Json>(call("terminal_command_result", R"({"approvalId":")" + id + "\"}")).dump(),
              R"({"status":"pending","pollAfterSeconds":5})");
    rig.broker->resolve_terminal_approval(id, true, false, false);
    rig.run_all();
    EXPECT_EQ(rig.runner->calls.back(), "run c1   ls -la 1 background");
    Json done = std::get<Json>(call("terminal_command_result", R"({"approvalId":")" + id + "\"}"));
    EXPECT_EQ(done.dump(), R"({"status":"completed","exitCode":2,"stdout":"out\n","stderr":"err","outputTruncated":false})");

    std::string refused = approval_of("terminal_run_command", R"({"connId":"c1","command":"rm -rf /"})");
    refuse_waiting(refused);
    EXPECT_EQ(error_of("terminal_command_result", R"({"approvalId":")" + refused + "\"}"),
              "refused: The user refused this command. Do not retry it and do not propose a variation of it \xe2\x80\x94 "
              "ask the user what they want instead.");
    EXPECT_EQ(error_of("terminal_command_result", R"({"approvalId":7})"),
              "not_found: There is no such command. It was answered more than ten minutes ago, or the server was "
              "restarted.");
    rig.broker->cancel_pending_approvals();
    EXPECT_TRUE(std::holds_alternative<NotHandled>(call("terminal_run_command", R"({"connId":"c1","command":"ls"})")));
}

TEST_F(TerminalToolsTest, TimeLimits) {
    struct Case {
        std::string value;
        std::string seconds;
    };
    const Case cases[] = {{"0", "1"}, {"1", "1"}, {"300", "300"}, {"301", "300"}, {"-5", "30"}, {"2.5", "30"},
                          {"\"9\"", "30"}, {"null", "30"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        std::string id = approval_of("terminal_run_command", R"({"connId":"c1","command":"true","timeoutSeconds":)" + c.value + "}");
        ASSERT_FALSE(id.empty());
        rig.broker->resolve_terminal_approval(id, true, false, false);
        rig.run_all();
        EXPECT_EQ(rig.runner->calls.back(), "run c1 true " + c.seconds + " background");
    }
}

TEST_F(TerminalToolsTest, RefusesBadCommandsAndConnections) {
    struct Case {
        std::string args;
        std::string error;
    };
    const std::string not_available =
        "connection_not_available: That connection is not available over MCP. The user chooses which saved "
        "connections this server may use, on the Terminal section of Zolvet's MCP settings page; "
        "terminal_list_connections returns exactly those.";
    std::string exact(16'384, 'a');
    std::string wide;
    for (int i = 0; i < 16'385; ++i) wide += "\xc3\xa9";
    const Case cases[] = {
        {R"({"connId":"c1","command":" \t "})", "invalid_arguments: command must not be empty."},
        {R"({"connId":"c1","command":42})", "invalid_arguments: command must not be empty."},
        {R"({"connId":"c1","command":")" + wide + "\"}", "invalid_arguments: command is longer than 16384 characters."},
        {R"({"connId":"nope","command":"ls"})", not_available},
        {R"({"connId":"team:x","command":"ls"})", not_available},
        {R"({"connId":"c4","command":"ls"})", not_available},
        {R"({"connId":"c2","command":"ls"})",
         "vault_locked: The user's Vault is locked, so no connection can be opened. Ask them to unlock Zolvet's Vault "
         "and try again."},
        {R"({"connId":"c3","command":"ls"})",
         "vault_update_required: The user's Vault was saved by a newer version of Zolvet, so this version cannot open "
         "it and no connection can be opened. Ask them to update Zolvet (unlocking will not help)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.substr(0, 60));
        EXPECT_EQ(error_of("terminal_run_command", c.args), c.error);
    }
    // Each refused connection left one decision line, before any approval.
    ASSERT_EQ(rig.audits.size(), 5u);
    EXPECT_EQ(rig.audits[0].decision, "not_allowed");
    EXPECT_EQ(rig.audits[0].conn_id, "nope");
    EXPECT_EQ(rig.audits[0].conn_name, "");
    EXPECT_EQ(rig.audits[1].conn_name, "");  // a team id is never on the normalised list
    EXPECT_EQ(rig.audits[2].conn_name, "Gone");
    EXPECT_EQ(rig.audits[2].decision, "not_allowed");
    EXPECT_EQ(rig.audits[3].decision, "vault_locked");
    EXPECT_EQ(rig.audits[4].decision, "vault_update_required");
    EXPECT_EQ(rig.audits[4].approval_id, "");
    EXPECT_EQ(rig.audits[4].port, 0);
    EXPECT_EQ(rig.audits[4].server_port, 8762);
    EXPECT_FALSE(approval_of("terminal_run_command", R"({"connId":"c1","command":")" + exact + "\"}").empty());
}

TEST_F(TerminalToolsTest, ReadsFileWrites) {
    struct Case {
        std::string args;
        std::string error;  // empty: accepted
    };
    std::string max_b64 = encode_base64(std::string(262'144, 'm'));
    std::string over_b64 = encode_base64(std::string(262'145, 'm'));
    std::string wrapped;  // 76-character lines
    std::string plain = encode_base64(std::string(200, '\x01'));
    for (std::size_t i = 0; i < plain.size(); i += 76) wrapped += plain.substr(i, 76) + "\\r\\n";
    const Case cases[] = {
        {R"({"connId":"c1","path":"/a","content":"x","contentBase64":"eA=="})",
         "invalid_arguments: send either content (text) or contentBase64 (any bytes), not both."},
        {R"({"connId":"c1","path":"/a","content":"","contentBase64":"eA=="})", ""},
        {R"({"connId":"c1","path":"/a","content":""})",
         "invalid_arguments: send the file as content (text) or contentBase64 (any bytes); neither was present."},
        {R"({"connId":"c1","path":"/a","contentBase64":"eA"})", ""},      // no padding
        {R"({"connId":"c1","path":"/a","contentBase64":"-_8="})", ""},    // URL-safe
        {R"({"connId":"c1","path":"/a","contentBase64":")" + wrapped + "\"}", ""},
        {R"({"connId":"c1","path":"/a","contentBase64":"eB=="})", "invalid_arguments: contentBase64 is not valid base64."},
        {R"({"connId":"c1","path":"a/b","content":"x"})",
         "invalid_arguments: path must be absolute, so the card can say exactly where the file lands."},
        {R"({"connId":"c1","path":"  ","content":"x"})",
         "invalid_arguments: path must be absolute, so the card can say exactly where the file lands."},
        {R"({"connId":"c1","path":"/a/../b","content":"x"})", "invalid_arguments: path must not contain .. segments."},
        {R"({"connId":"c1","path":"/a/..","content":"x"})", "invalid_arguments: path must not contain .. segments."},
        {R"({"connId":"c1","path":"/a\u0000b","content":"x"})", "invalid_arguments: path must not contain .. segments."},
        {R"({"connId":"c1","path":"/a/..b","content":"x"})", ""},
        {R"({"connId":"c1","path":"/a/b..","content":"x"})", ""},
        {R"({"connId":"c1","path":"/big","contentBase64":")" + max_b64 + "\"}", ""},
        {R"({"connId":"c1","path":"/big","contentBase64":")" + over_b64 + "\"}",
         "invalid_arguments: file is 262145 bytes and the limit for one write is 262144. Use a command for anything "
         "larger."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.substr(0, 80));
        ToolAnswer answer = call("terminal_put_file", c.args);
        if (c.error.empty()) {
            ASSERT_TRUE(std::holds_alternative<Json>(answer));
            refuse_waiting(std::get<Json>(answer)["approvalId"]);
        } else {
            ASSERT_TRUE(std::holds_alternative<ToolError>(answer));
            EXPECT_EQ(std::get<ToolError>(answer).code + ": " + std::get<ToolError>(answer).message, c.error);
        }
    }
}

TEST_F(TerminalToolsTest, FileWriteIsDescribedByItsDigest) {
    std::string id = approval_of("terminal_put_file", R"({"connId":"c1","path":" /etc/app.conf ","content":"hello world\n","mode":4294967716})");
    ASSERT_FALSE(id.empty());
    // sha256("hello world\n") = a948904f2f0f479b8f8197694b30184b0d2ed1c1cd2a1ec0fb85d299a192a447
    EXPECT_EQ(rig.events->payloads[0]["command"],
              "put_file /etc/app.conf (12 bytes, sha256 a948904f2f0f479b, mode 644)");
    EXPECT_EQ(rig.events->payloads[0]["file"]["mode"], "644");
    EXPECT_EQ(rig.events->payloads[0]["file"]["sha256"],
              "a948904f2f0f479b8f8197694b30184b0d2ed1c1cd2a1ec0fb85d299a192a447");
    rig.broker->resolve_terminal_approval(id, true, true, false);
    rig.run_all();
    EXPECT_EQ(rig.runner->calls.back(), "put c1 /etc/app.conf 12 420");  // the low 32 bits of the mode

    // A refused connection's audit line carries the description.
    EXPECT_EQ(error_of("terminal_put_file", R"({"connId":"zz","path":"/x","content":"abc"})").substr(0, 24),
              "connection_not_available");
    EXPECT_EQ(rig.audits.back().command.rfind("put_file /x (3 bytes, sha256 ", 0), 0u);
    EXPECT_EQ(rig.audits.back().command.find("mode"), std::string::npos);  // none given, none named
}

// Setuid and setgid bits are what the user most needs to see before a write.
TEST_F(TerminalToolsTest, CardAndAuditNameTheModeAWriteSets) {
    std::string id = approval_of("terminal_put_file",
                                 R"({"connId":"c1","path":"/usr/local/bin/helper","content":"#!/bin/sh\nid\n","mode":3583})");
    ASSERT_FALSE(id.empty());
    const Json& card = rig.events->payloads.back();
    const std::string command = card["command"];
    EXPECT_TRUE(command.ends_with(", mode 6777)")) << command;
    EXPECT_EQ(card["file"]["mode"], "6777");
    rig.broker->resolve_terminal_approval(id, false, false, false);
    EXPECT_EQ(rig.audits.back().command, command);

    ASSERT_FALSE((id = approval_of("terminal_put_file", R"({"connId":"c1","path":"/a","content":"x"})")).empty());
    EXPECT_EQ(rig.events->payloads.back()["file"]["mode"], nullptr);
    refuse_waiting(id);
}

// The card shows command and path as they are, so what could make them read
// other than what runs is refused; tab and line feed are ordinary.
TEST_F(TerminalToolsTest, RefusesCharactersThatDisguiseTheCard) {
    const std::string command_error =
        "invalid_arguments: command must not hold bidirectional controls, invisible characters or control characters "
        "other than tab and line feed: the user's approval card could not show it as it runs.";
    // JSON escapes: the arguments are parsed as an agent's would be.
    for (const char* command : {R"(ls \u202e/tmp)", R"(echo ok\u001b[2K\u001b[1A\rrm -rf ~)", R"(a\rb)",
                                R"(x\u2066y)", R"(a\u200fb)", R"(a\u0085b)", R"(a\u007fb)", R"(a\u0000b)",
                                R"(sleep \u061c10 20)", R"(rm\u200b -rf)", R"(a\ufeffb)", R"(a\u2028b)",
                                R"(a\u2029b)", R"(a\u00adb)"}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(error_of("terminal_run_command", R"({"connId":"c1","command":")" + std::string(command) + "\"}"),
                  command_error);
    }
    EXPECT_EQ(error_of("terminal_put_file", R"({"connId":"c1","path":"/tmp/evil\u202etxt.sh","content":"x"})"),
              "invalid_arguments: path must not hold bidirectional controls, invisible characters or control "
              "characters other than tab and line feed: the user's approval card could not show it as it runs.");
    EXPECT_EQ(error_of("terminal_put_file", R"({"connId":"c1","path":"/tmp/a\u061cb.sh","content":"x"})"),
              "invalid_arguments: path must not hold bidirectional controls, invisible characters or control "
              "characters other than tab and line feed: the user's approval card could not show it as it runs.");
    EXPECT_TRUE(rig.audits.empty());  // refused as bad arguments, before any connection check
    std::string id = approval_of("terminal_run_command", R"({"connId":"c1","command":"for f in *; do\n\techo \"$f\"\ndone"})");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(rig.events->payloads.back()["command"], "for f in *; do\n\techo \"$f\"\ndone");
}

}  // namespace
}  // namespace zolvet::mcp::guard
