// The guard as the server starts it, over a real account folder and vault:
// the allow-list from the settings file, the connection from the vault's
// index, runs on the runtime and audit lines in the account's log.
#include "mcp/guard/terminal_guard.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "mcp/guard/audit/audit_log.h"
#include "mcp/guard/broker_fixture.h"
#include "mcp/guard/native_tools.h"
#include "mcp/mcp_state.h"
#include "mcp/mcp_fixture.h"
#include "vault/items/item_write.h"
#include "vault/session/meta.h"
#include "vault/vault_fixture.h"

namespace zolvet::mcp::guard {
namespace {

namespace vt = vault::test;

// Counts finished runs, so the test waits for the outcome it expects.
struct CountingRunner final : CommandRunner {
    // Guards runs, which the runner's coroutines raise while the test thread waits on it.
    std::mutex mutex;
    std::condition_variable done;
    int runs = 0;
    boost::asio::awaitable<RunResult> run_command(std::string, std::string command, std::chrono::seconds,
                                                  bool) override {
        // Counted before co_return, so a waiter can wake before the guard has the output. Tests
        // must still poll for whatever the guard does with the answer.
        finished();
        co_return CommandOutput{command + "\n", "", 3, false};
    }
    boost::asio::awaitable<RunResult> put_file(std::string, std::string, std::string,
                                               std::optional<std::uint32_t>) override {
        finished();
        co_return CommandOutput{"wrote", "", 0, false};
    }
    void finished() {
        std::lock_guard lock(mutex);
        ++runs;
        done.notify_all();
    }
    bool wait_runs(int n) {
        std::unique_lock lock(mutex);
        // The predicate also covers a run that finished before the wait began. After 30 seconds
        // without enough runs the result is false, so a stuck run fails the test instead of
        // hanging it.
        return done.wait_for(lock, std::chrono::seconds(30), [&] { return runs >= n; });
    }
};

// Builds an unlocked vault holding one connection and a settings file that allows it. The
// connection is called Staging in the vault and Stage box in the settings, so a test can tell
// which source a name came from.
class GuardedApp : public ::testing::Test {
protected:
    GuardedApp() {
        db_path_ = f_.dir.path() / "zolvet.db";
        db_ = std::make_shared<sync::SyncDb>(sync::SyncDbState{db_path_, std::nullopt, sync::open_sync_connection(db_path_)});
        // The database and the vault state are registered with the app as shared pointers, so the
        // fixture and the code under test work on the same objects.
        f_.app.states().manage(db_);
        f_.app.states().manage(state_);
        std::string kdf = to_compact(vault_core::serialize_vault_kdf(vt::cheap_block(key_.view(), "p", vt::kWords)));
        sync::with_sync_conn(*db_, [&](sync::Connection& c) { vault::insert_vault_meta(c, vt::meta_row(kdf)); });
        // The metadata row and the data key go in before the item is stored, so that the write
        // finds a vault that is set up and unlocked.
        vault::with_vault_state(*state_, [&](vault::VaultSession& s) { vault::install_data_key(s, key_.clone()); });
        vault::PutItem item{std::nullopt, "sftp", "Staging", std::nullopt, std::nullopt,
                            Json::parse(R"({"host": "127.0.0.1", "port": 2200, "username": "ops"})")};
        vault::check_put_item(item);
        // The id exists only once the item is stored, so the settings naming it are planted
        // afterwards.
        conn_ = vault::put_item_blocking(*state_, *db_, std::move(item))["id"];
        f_.plant(R"({"terminal": {"connections": [{"id": ")" + conn_ + R"(", "name": "Stage box", "grantedAt": null}]},
                     "terminalVisibleTab": false})");
    }
    // Stops the guard while the app, database and runner it was started with still exist. It also
    // runs when a test has already stopped guard_ or never started it, so stopping has to accept
    // an empty guard.
    ~GuardedApp() override { stop_terminal_guard(guard_); }

    // Lines of one millisecond keep file order, so look the decision up.
    std::optional<AuditRecord> find_decision(const std::string& decision) {
        // Reads at most 50 entries, far more than one test writes.
        for (const AuditRecord& r : read_terminal_audit(f_.app, 50).entries) {
            if (r.decision == decision) return r;
        }
        return std::nullopt;
    }

    mcp::test::McpApp f_;
    std::filesystem::path db_path_;
    std::shared_ptr<sync::SyncDb> db_;
    std::shared_ptr<vault::VaultState> state_ = std::make_shared<vault::VaultState>();
    SecretBytes key_ = vt::test_key();
    std::string conn_;
    std::shared_ptr<test::RecordingEvents> events_ = std::make_shared<test::RecordingEvents>();
    std::shared_ptr<CountingRunner> runner_ = std::make_shared<CountingRunner>();
    TerminalGuard guard_;
};

// Follows one command from proposal through approval, run and audit to the collected result, then
// tries two refusals. The refusals come last because the audit log must hold exactly one entry
// while the approved run is checked.
TEST_F(GuardedApp, AProposalRunsAfterApprovalAndLeavesOneMergedAuditEntry) {
    guard_ = start_terminal_guard(f_.app, events_, runner_, 8765);

    // The listing shows the settings' name, while the approval payload below carries the vault's.
    ToolAnswer listed = guard_.tools->call("terminal_list_connections", Json::object());
    EXPECT_EQ(std::get<Json>(listed)["connections"][0]["name"], "Stage box");

    Json args = {{"connId", conn_}, {"command", "uname -a"}};
    ToolAnswer proposed = guard_.tools->call("terminal_run_command", args);
    ASSERT_TRUE(std::holds_alternative<Json>(proposed));
    std::string id = std::get<Json>(proposed)["approvalId"];
    Json payload = events_->payloads.at(0);
    EXPECT_EQ(payload["connName"], "Staging");  // the card shows the vault's name
    EXPECT_EQ(payload["host"], "127.0.0.1");
    EXPECT_EQ(payload["port"], 2200);
    // Comes from terminalVisibleTab being false in the planted settings.
    EXPECT_EQ(payload["defaultVisible"], false);

    ASSERT_TRUE(guard_.broker->resolve_terminal_approval(id, true, false, false));
    ASSERT_TRUE(runner_->wait_runs(1));
    // The outcome's line follows the runner's answer.
    AuditReadResult audit;
    // An entry may exist before its outcome does, so the loop waits for one entry with the outcome
    // filled in. It gives up after 30 seconds, and the assertions below then report what is
    // absent.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < until;) {
        audit = read_terminal_audit(f_.app, 50);
        if (audit.total == 1 && audit.entries[0].outcome) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The state was stored before the outcome's line: one poll collects it.
    Json result = std::get<Json>(guard_.tools->call("terminal_command_result", Json{{"approvalId", id}}));
    EXPECT_EQ(result.dump(), R"({"status":"completed","exitCode":3,"stdout":"uname -a\n","stderr":"","outputTruncated":false})");
    // Approval and outcome are merged under one approval id, so the total is one and not two.
    ASSERT_EQ(audit.total, 1u);
    const AuditRecord& entry = audit.entries[0];
    EXPECT_EQ(entry.approval_id, id);
    EXPECT_EQ(entry.decision, "approved");
    EXPECT_EQ(entry.conn_name, "Staging");
    EXPECT_EQ(entry.run_mode, "background");
    EXPECT_EQ(entry.outcome, "completed");
    // The runner's unusual status 3 shows that the code really travelled through and is not a
    // default zero.
    EXPECT_EQ(entry.exit_code, 3);
    EXPECT_EQ(entry.server_port, 8765);

    // An id not on the allow-list is refused and audited with no name.
    ToolAnswer refused = guard_.tools->call("terminal_run_command", Json{{"connId", "other"}, {"command", "ls"}});
    EXPECT_EQ(std::get<ToolError>(refused).code, "connection_not_available");
    std::optional<AuditRecord> not_allowed = find_decision("not_allowed");
    ASSERT_TRUE(not_allowed);
    EXPECT_EQ(not_allowed->conn_id, "other");
    EXPECT_EQ(not_allowed->conn_name, "");

    // Locked: audited with the allow-list's name.
    vault::with_vault_state(*state_, [&](vault::VaultSession& s) { vault::forget_vault_key(s); });
    // Same arguments as the approved call, so only the forgotten key can explain the different
    // answer. With the vault locked, the name falls back to the one in the settings.
    ToolAnswer locked = guard_.tools->call("terminal_run_command", args);
    EXPECT_EQ(std::get<ToolError>(locked).code, "vault_locked");
    std::optional<AuditRecord> locked_line = find_decision("vault_locked");
    ASSERT_TRUE(locked_line);
    EXPECT_EQ(locked_line->conn_name, "Stage box");

    stop_terminal_guard(guard_);
    // Stopping clears the broker from the guard. The fixture's destructor then stops the same
    // guard a second time.
    EXPECT_FALSE(guard_.broker);
}

}  // namespace
}  // namespace zolvet::mcp::guard

namespace zolvet::mcp::guard {
namespace {

// Runs the tool's coroutine on the app's runtime and blocks the calling thread until it ends. An
// exception from the coroutine is rethrown by get(). Call it only from the test thread, since
// blocking the runtime's own thread could keep the coroutine from ever running.
NativeToolAnswer call_tool(lib::App& app, NativeToolHandler& tools, std::string name, Json args) {
    return boost::asio::co_spawn(app.runtime().io(), tools.call(std::move(name), std::move(args)),
                                 boost::asio::use_future)
        .get();
}

TEST_F(GuardedApp, TheServersNativeToolsAndTheBrokerOfTheRunningServer) {
    // The handler receives the started guard, so the fixture's guard_ stays empty here and
    // handler->stop() below does the stopping.
    auto handler = std::make_shared<GuardToolHandler>(f_.app, start_terminal_guard(f_.app, events_, runner_, 1));
    auto state = std::make_shared<McpState>();
    f_.app.states().manage(state);
    EXPECT_FALSE(running_approval_broker(f_.app));  // not running
    {
        // The inner scope ends the hold on the state before running_approval_broker looks at it.
        auto data = state->lock();
        data->running = true;
        data->approvals = handler;
    }
    EXPECT_EQ(running_approval_broker(f_.app), handler->broker());

    NativeToolAnswer listed = call_tool(f_.app, *handler, "terminal_list_connections", Json::object());
    EXPECT_EQ(std::get<Json>(listed)["connections"].size(), 1u);
    NativeToolAnswer bad = call_tool(f_.app, *handler, "terminal_run_command", Json{{"connId", conn_}});
    // The command argument is absent, and the failure carries a code the client can act on.
    EXPECT_EQ(std::get<NativeToolFailure>(bad).code, "invalid_arguments");
    NativeToolAnswer media = call_tool(f_.app, *handler, "media_upload", Json::object());
    EXPECT_FALSE(std::get<NativeToolFailure>(media).code);  // not ready: the media tool serves it

    handler->stop();
    NativeToolAnswer stopped = call_tool(f_.app, *handler, "terminal_list_connections", Json::object());
    // After the stop even a known tool gets the failure without a code, just as the media tool did
    // above.
    EXPECT_FALSE(std::get<NativeToolFailure>(stopped).code);
    // A poisoned state must surface as an error, not as the empty answer that means no server is
    // running. This comes last because the state is unusable afterwards.
    state->poison_for_test();
    EXPECT_THROW(running_approval_broker(f_.app), Error);
}

}  // namespace
}  // namespace zolvet::mcp::guard
