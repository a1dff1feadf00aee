/*
 * Takes the approval broker through the life of a command: a proposal becomes a prompt or is
 * approved by a session grant, a decision starts a run or refuses it, and the outcome is recorded
 * for polling and audit. Most tests use BrokerRig, where time moves only when the test moves it
 * and approved runs wait for run_all(); a connection stays busy until its run has finished. The
 * sweeper test uses a real runtime instead, and the last test checks how disguised connection
 * names are shown.
 */
#include "mcp/guard/approval/broker.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "core/runtime.h"

#include "mcp/guard/broker_fixture.h"

namespace zolvet::mcp::guard {
namespace {

using namespace std::chrono_literals;
using test::BrokerRig;

// False also when there is no state at all, which is what polling an unknown or forgotten id
// gives.
template <class T>
bool holds(const std::optional<CommandRunState>& s) {
    return s && std::holds_alternative<T>(*s);
}

TEST(ApprovalBroker, AsksTheUserWithThePayloadInKeyOrder) {
    BrokerRig rig;
    std::string id = rig.propose_id("c1");
    ASSERT_EQ(id.size(), 36u);
    ASSERT_EQ(rig.events->payloads.size(), 1u);
    // The prompt lapses 120 s after it was made: 1000 ms on the rig's fixed clock plus 120,000
    // gives 121000.
    EXPECT_EQ(rig.events->payloads[0].dump(),
              R"({"approvalId":")" + id +
                  R"(","connId":"c1","connName":"Box","host":"10.0.0.5","username":"deploy","port":2222,)"
                  R"("command":"uptime","expiresAt":121000,"defaultVisible":false,"file":null})");
    EXPECT_TRUE(holds<AwaitingApproval>(rig.broker->poll_terminal_approval(id)));
    EXPECT_TRUE(rig.audits.empty());  // nothing decided yet

    // One proposal waits at a time, whatever its connection.
    EXPECT_TRUE(std::holds_alternative<ApprovalBroker::Busy>(rig.propose("c1")));
    EXPECT_TRUE(std::holds_alternative<ApprovalBroker::Busy>(rig.propose("c2")));
}

TEST(ApprovalBroker, ApprovedCommandRunsAndItsOutcomeIsRecorded) {
    BrokerRig rig;
    std::string id = rig.propose_id("c1");
    // The three flags after the id are approve, run visibly, and grant the session. An id that is
    // not waiting gives false and changes nothing.
    EXPECT_FALSE(rig.broker->resolve_terminal_approval("other", true, false, false));
    ASSERT_TRUE(rig.broker->resolve_terminal_approval(id, true, false, false));
    EXPECT_FALSE(rig.broker->resolve_terminal_approval(id, true, false, false));  // decided already
    ASSERT_EQ(rig.audits.size(), 1u);
    EXPECT_EQ(audit_record_line(rig.audits[0]),
              R"({"kind":"decision","at":1000,"approvalId":")" + id +
                  R"(","connId":"c1","connName":"Box","host":"10.0.0.5","username":"deploy","port":2222,)"
                  R"("command":"uptime","decision":"approved","serverPort":8762,"runMode":"background"})");
    // Approval itself sets the running state; the run has been handed over but not yet executed.
    EXPECT_TRUE(holds<RunningCommand>(rig.broker->poll_terminal_approval(id)));
    rig.run_all();
    EXPECT_EQ(rig.runner->calls, std::vector<std::string>{"run c1 uptime 30 background"});
    auto done = rig.broker->poll_terminal_approval(id);
    ASSERT_TRUE(holds<CompletedCommand>(done));
    EXPECT_EQ(std::get<CompletedCommand>(*done).output.exit_code, 2);
    ASSERT_EQ(rig.audits.size(), 2u);
    // An outcome record carries no connection details and is tied to its decision by the approval
    // id. The 4 and 3 bytes are the lengths of "out\n" and "err", and the duration is 0 because
    // the rig's clock stood still.
    EXPECT_EQ(audit_record_line(rig.audits[1]),
              R"({"kind":"outcome","at":1000,"approvalId":")" + id +
                  R"(","connId":"","connName":"","host":"","username":"","port":0,"command":"","decision":"",)"
                  R"("outcome":"completed","exitCode":2,"durationMs":0,"stdoutBytes":4,"stderrBytes":3,"serverPort":8762})");

    // A refusal closes the prompt and is final.
    std::string refused = rig.propose_id("c1");
    // Both other flags are set on purpose: a refusal must ignore them, leaving no run mode in the
    // record and no grant.
    ASSERT_TRUE(rig.broker->resolve_terminal_approval(refused, false, true, true));
    EXPECT_EQ(rig.events->seen.back(), "closed:" + refused);
    EXPECT_EQ(rig.audits.back().decision, "refused");
    EXPECT_FALSE(rig.audits.back().run_mode);
    auto state = rig.broker->poll_terminal_approval(refused);
    ASSERT_TRUE(holds<RefusedCommand>(state));
    EXPECT_EQ(std::get<RefusedCommand>(*state).reason, "refused");
    EXPECT_TRUE(rig.runs.empty());
    EXPECT_EQ(rig.broker->list_session_grants(rig.now).size(), 0u);  // a refusal grants nothing
}

TEST(ApprovalBroker, FailedRunsAndLateOutcomes) {
    BrokerRig rig;
    // A plain string as the run's result is an error text, which the broker turns into a failed
    // state.
    rig.runner->next = std::string("ssh: connection refused");
    std::string id = rig.propose_id("c1");
    rig.broker->resolve_terminal_approval(id, true, true, false);
    EXPECT_EQ(rig.audits.back().run_mode, "visible_tab");
    rig.run_all();
    auto failed = rig.broker->poll_terminal_approval(id);
    ASSERT_TRUE(holds<FailedCommand>(failed));
    EXPECT_EQ(std::get<FailedCommand>(*failed).reason, "execution_failed");
    EXPECT_EQ(rig.audits.back().outcome, "failed");
    // A run that failed has no exit code and no byte counts, and these stay absent instead of
    // reading as 0.
    EXPECT_FALSE(rig.audits.back().exit_code);
    EXPECT_FALSE(rig.audits.back().stdout_bytes);

    // Whole milliseconds of the run.
    std::string timed = rig.propose_id("c1");
    rig.broker->resolve_terminal_approval(timed, true, false, false);
    // 1,999,900 µs is 1999.9 ms, which is cut to 1999 and not rounded up.
    rig.broker->record_command_outcome(timed, CommandOutput{}, 1999900us);
    EXPECT_EQ(rig.audits.back().duration_ms, 1999u);

    // An outcome with no running approval is dropped: finished already,
    // or the server stopped.
    std::size_t audits = rig.audits.size();
    rig.broker->record_command_outcome(timed, CommandOutput{}, 1s);
    std::string late = rig.propose_id("c1");
    rig.broker->resolve_terminal_approval(late, true, false, false);
    // Counted after the decision on this approval has been recorded, so any further record would
    // have to come from the cancel or a late outcome.
    audits = rig.audits.size();
    rig.broker->cancel_pending_approvals();
    // Executes the kept runs of both timed and late; neither approval is running any more, so no
    // outcome is recorded.
    rig.run_all();
    EXPECT_EQ(rig.audits.size(), audits);
    EXPECT_FALSE(rig.broker->poll_terminal_approval(late));
}

TEST(ApprovalBroker, SessionGrantApprovesCommandsOnly) {
    BrokerRig rig;
    std::string first = rig.propose_id("c1");
    rig.broker->resolve_terminal_approval(first, true, false, true);
    rig.run_all();

    std::string next = rig.propose_id("c1", "whoami");
    EXPECT_EQ(rig.events->seen.back(), "auto:" + next);
    EXPECT_EQ(rig.audits.back().decision, "auto_approved");
    // The command was proposed with visible set to false, but one that nobody was asked about is
    // shown in a tab.
    EXPECT_EQ(rig.audits.back().run_mode, "visible_tab");  // whatever the default
    EXPECT_TRUE(holds<RunningCommand>(rig.broker->poll_terminal_approval(next)));
    // While it runs a further command on that connection is busy; another
    // connection still gets a prompt.
    EXPECT_TRUE(std::holds_alternative<ApprovalBroker::Busy>(rig.propose("c1")));
    std::string other = rig.propose_id("c2");
    EXPECT_EQ(rig.events->seen.back(), "requested:" + other);
    // The prompt for c2 has to be decided first, since a waiting prompt would make the next
    // proposal busy.
    rig.broker->resolve_terminal_approval(other, false, false, false);
    rig.run_all();
    EXPECT_EQ(rig.runner->calls.back(), "run c1 whoami 30 visible");

    // A file write is never auto-approved.
    FileWrite file{"/etc/app.conf", "x", build_file_preview("/etc/app.conf", "x", "h"), 420};
    auto put = rig.propose("c1", "put_file /etc/app.conf", file);
    ASSERT_TRUE(std::holds_alternative<ApprovalPrompt>(put));
    std::string put_id = std::get<ApprovalPrompt>(put).approval_id;
    EXPECT_EQ(rig.events->seen.back(), "requested:" + put_id);
    // The mode 420 is decimal for octal 644, which is how the card shows it. The preview ends its
    // line with a line feed, while bytes still counts the one byte of the content.
    EXPECT_EQ(rig.events->payloads.back()["file"].dump(),
              R"({"path":"/etc/app.conf","bytes":1,"sha256":"h","preview":"x\n","previewTruncated":false,"mode":"644"})");
    rig.broker->resolve_terminal_approval(put_id, true, true, false);
    // A file write is recorded as "sftp" even though the visible flag was set.
    EXPECT_EQ(rig.audits.back().run_mode, "sftp");
    rig.run_all();
    EXPECT_EQ(rig.runner->calls.back(), "put c1 /etc/app.conf 1 420");
    EXPECT_FALSE(rig.audits.back().run_mode);  // the outcome line has none
}

TEST(ApprovalBroker, GrantsEndAfterTwentyFiveUsesOrThirtyMinutes) {
    BrokerRig rig;
    rig.broker->resolve_terminal_approval(rig.propose_id("c1"), true, false, true);
    rig.run_all();
    // One millisecond after the grant, 1799.999 s are left, shown as 1799 whole seconds. The
    // command approved together with the grant does not count as a use.
    Json listed = rig.broker->list_session_grants(rig.now + 1ms);
    EXPECT_EQ(listed.dump(), R"([{"connId":"c1","connName":"Box","used":0,"remaining":25,"expiresInSeconds":1799}])");
    // Each run must finish before the next proposal, which would otherwise be busy and use
    // nothing.
    for (int i = 0; i < 25; ++i) {
        rig.propose("c1");
        ASSERT_EQ(rig.events->seen.back().rfind("auto:", 0), 0u) << i;
        rig.run_all();
    }
    // The 26th command is asked about again, and the used-up grant is no longer listed.
    std::string asked = rig.propose_id("c1");
    EXPECT_EQ(rig.events->seen.back(), "requested:" + asked);
    EXPECT_TRUE(rig.broker->list_session_grants(rig.now).empty());

    rig.broker->resolve_terminal_approval(asked, true, false, true);
    rig.run_all();
    // The grant was renewed at the old value of now, so at 1799 s it still holds and at 1800 s
    // exactly it no longer does.
    rig.now += 1799s;
    rig.propose("c1");
    EXPECT_EQ(rig.events->seen.back().rfind("auto:", 0), 0u);
    rig.run_all();
    rig.now += 1s;  // 1800 s after the grant
    std::string expired = rig.propose_id("c1");
    EXPECT_EQ(rig.events->seen.back(), "requested:" + expired);
}

TEST(ApprovalBroker, SixthGrantEvictsTheOldest) {
    BrokerRig rig;
    // The grants are made one second apart, which gives them a clear order. Five are kept at most,
    // so the sixth pushes out c1 and the list begins with c2.
    for (int i = 1; i <= 6; ++i) {
        rig.broker->resolve_terminal_approval(rig.propose_id("c" + std::to_string(i)), true, false, true);
        rig.run_all();
        rig.now += 1s;
    }
    Json grants = rig.broker->list_session_grants(rig.now);
    ASSERT_EQ(grants.size(), 5u);
    EXPECT_EQ(grants[0]["connId"], "c2");
    // Granting again replaces a connection's grant and restarts it.
    rig.propose("c3");
    rig.run_all();
    // Index 1 is c3, after c2: using a grant raises its count but does not move it in the list.
    EXPECT_EQ(rig.broker->list_session_grants(rig.now)[1]["used"], 1);
    // Without this the next proposal would be auto-approved, and there would be no prompt whose
    // approval could carry a new grant.
    rig.broker->revoke_session_grant("c3");
    std::string id = rig.propose_id("c3");
    rig.broker->resolve_terminal_approval(id, true, false, true);
    rig.run_all();
    Json after = rig.broker->list_session_grants(rig.now);
    EXPECT_EQ(after.back()["connId"], "c3");
    EXPECT_EQ(after.back()["used"], 0);
    rig.broker->clear_session_grants();
    EXPECT_TRUE(rig.broker->list_session_grants(rig.now).empty());
}

TEST(ApprovalBroker, PollsTimeoutsAndRetention) {
    BrokerRig rig;
    std::string id = rig.propose_id("c1");
    // Sixty polls are allowed while the user has not decided. The 61st gives the prompt up as
    // abandoned, and that answer is handed out once: the poll after it finds nothing.
    for (int i = 1; i <= 60; ++i) ASSERT_TRUE(holds<AwaitingApproval>(rig.broker->poll_terminal_approval(id))) << i;
    auto abandoned = rig.broker->poll_terminal_approval(id);
    ASSERT_TRUE(holds<FailedCommand>(abandoned));
    EXPECT_EQ(std::get<FailedCommand>(*abandoned).reason, "abandoned");
    EXPECT_FALSE(rig.broker->poll_terminal_approval(id));

    std::string waiting = rig.propose_id("c1");
    // At 119 s the prompt still waits, at 120 s it is refused for timeout.
    rig.broker->expire_terminal_approvals(rig.now + 119s);
    EXPECT_TRUE(holds<AwaitingApproval>(rig.broker->poll_terminal_approval(waiting)));
    rig.broker->expire_terminal_approvals(rig.now + 120s);
    auto timed_out = rig.broker->poll_terminal_approval(waiting);
    ASSERT_TRUE(holds<RefusedCommand>(timed_out));
    EXPECT_EQ(std::get<RefusedCommand>(*timed_out).reason, "timeout");
    EXPECT_EQ(rig.audits.back().decision, "refused_timeout");
    EXPECT_EQ(rig.events->seen.back(), "closed:" + waiting);
    // The timed-out result is kept for 600 s more: it can still be read 719 s after the request
    // and is gone at 720 s. Reading a decided result does not remove it, as the poll above already
    // did so once.
    rig.broker->expire_terminal_approvals(rig.now + 120s + 599s);
    EXPECT_TRUE(rig.broker->poll_terminal_approval(waiting));
    rig.broker->expire_terminal_approvals(rig.now + 120s + 600s);
    EXPECT_FALSE(rig.broker->poll_terminal_approval(waiting));
}

TEST(ApprovalBroker, StopCancelsWhatWaits) {
    BrokerRig rig;
    // Leaves a grant behind, so the test can show that a stop clears grants as well as waiting
    // prompts.
    rig.broker->resolve_terminal_approval(rig.propose_id("c1"), true, false, true);
    rig.run_all();
    std::string waiting = rig.propose_id("c2");
    rig.broker->cancel_pending_approvals();
    EXPECT_EQ(rig.events->seen.back(), "closed:" + waiting);
    EXPECT_EQ(rig.audits.back().decision, "cancelled");
    EXPECT_FALSE(rig.broker->poll_terminal_approval(waiting));
    EXPECT_TRUE(rig.broker->list_session_grants(rig.now).empty());
    // The stop is lasting: a later proposal is turned away as stopped, not as busy.
    EXPECT_TRUE(std::holds_alternative<ApprovalBroker::Stopped>(rig.propose("c1")));
}

TEST(ApprovalBroker, PoisonedLocksRefuseInsteadOfFailing) {
    BrokerRig rig;
    rig.broker->resolve_terminal_approval(rig.propose_id("c1"), true, false, true);
    rig.run_all();
    rig.broker->poison_grants_for_test();
    // Just the request so far: approving a prompt sends no closed event, whereas a refusal does.
    EXPECT_EQ(rig.events->seen.size(), 1u);
    std::string asked = rig.propose_id("c1");  // no grant can be read: the user is asked
    EXPECT_EQ(rig.events->seen.back(), "requested:" + asked);
    EXPECT_TRUE(rig.broker->list_session_grants(rig.now).empty());
    rig.broker->poison_approvals_for_test();
    EXPECT_TRUE(std::holds_alternative<ApprovalBroker::Stopped>(rig.propose("c1")));
    // With the approvals unreadable, polling and resolving act as if the id were unknown; nothing
    // is approved and nothing is thrown.
    EXPECT_FALSE(rig.broker->poll_terminal_approval(asked));
    EXPECT_FALSE(rig.broker->resolve_terminal_approval(asked, true, false, false));
    rig.broker->cancel_pending_approvals();  // only the flag and the grants
}

}  // namespace
}  // namespace zolvet::mcp::guard

namespace zolvet::mcp::guard {
namespace {

// Events from the sweeper's task, waited for by the test.
struct WaitableEvents final : ApprovalEvents {
    // Guards closed, which is written on the runtime's thread and read by the waiting test.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> closed;
    void approval_requested(const ApprovalPrompt&) override {}
    void approval_auto_approved(const ApprovalPrompt&) override {}
    void approval_closed(const std::string& id) override {
        std::lock_guard lock(mutex);
        closed.push_back(id);
        changed.notify_all();
    }
    bool wait_closed(const std::string& id) {
        // The condition is checked before sleeping, so a close that came before this call is not
        // missed. Returns false after 30 s without it.
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30),
                                [&] { return std::find(closed.begin(), closed.end(), id) != closed.end(); });
    }
};

TEST(ApprovalSweeper, TimesOutOnItsOwnAndEndsWithTheStop) {
    Runtime runtime(RuntimeOptions{1, 1, 1});
    // Seconds added to the real clock. Atomic because the test changes it while the sweeper may be
    // reading the time.
    std::atomic<std::int64_t> shift_s{0};
    auto events = std::make_shared<WaitableEvents>();
    auto broker = ApprovalBroker::create(BrokerParts{
        events, nullptr, std::make_shared<test::FakeRunner>(), 1,
        [&](boost::asio::awaitable<void> run) { runtime.spawn_coroutine(std::move(run)); },
        BrokerClock{[&] { return Clock::now() + std::chrono::seconds(shift_s.load()); }, nullptr}});
    broker->start_sweeper(runtime);
    auto proposal = broker->request_terminal_approval("c1", {"Box", "h", "u", 22}, "ls", std::chrono::seconds(30),
                                                      broker->now(), false, std::nullopt);
    std::string id = std::get<ApprovalPrompt>(proposal).approval_id;
    // Puts the broker's clock past the 120 s limit without waiting for it. The event is awaited
    // for 30 s of real time at most, so only the shifted clock can have caused the timeout.
    shift_s = 121;
    ASSERT_TRUE(events->wait_closed(id));
    broker->cancel_pending_approvals();
    // The sweeper is a task of the runtime: the shutdown waits for it to end.
    EXPECT_TRUE(runtime.shutdown_within(std::chrono::seconds(30)));
}

}  // namespace
}  // namespace zolvet::mcp::guard

namespace zolvet::mcp::guard {
namespace {

// A connection's name, host and user name come from the vault (an import, a
// synced copy): each card field, its audit record and the session grants show
// every character that could disguise the text as U+FFFD, as the file preview
// does, whatever its class.
TEST(ApprovalBroker, CardFieldsShowHiddenCharactersVisibly) {
    struct Case {
        const char* what;
        std::string text;
        std::string shown;
    };
    // Each hidden character becomes one such mark, whatever its length in bytes; the two bytes of
    // the C1 control give a single one.
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    // For the escape sequence only the ESC character is replaced and "[31m" stays readable. "\xFF"
    // and "b" are separate literals because a \x escape takes in every hex digit after it, and b
    // is one.
    const std::vector<Case> cases = {
        {"right-to-left override", "prod \u202E" "eliforp\u202C box", "prod " + r + "eliforp" + r + " box"},
        {"isolate", "127.0.0.1\u2066x\u2069", "127.0.0.1" + r + "x" + r},
        {"arabic letter mark and zero width joiner", "deploy\u061C\u200D", "deploy" + r + r},
        {"zero width space and byte order mark", "a\u200Bb\uFEFF", "a" + r + "b" + r},
        {"tag character", "box\U000E0041", "box" + r},
        {"line separator, line feed and tab", "a\u2028b\nc\td", "a" + r + "b" + r + "c" + r + "d"},
        {"escape and C1 control", "a\x1b[31mb\xC2\x9B", "a" + r + "[31mb" + r},
        {"bytes that are not UTF-8", "a\xFF" "b", "a" + r + "b"},
        {"plain text stays", "Box \u00E9t\u00E9", "Box \u00E9t\u00E9"},
    };
    for (const Case& c : cases) {
        // A new rig for each case, so that exactly one prompt and one grant exist to be compared.
        BrokerRig rig;
        rig.box = ResolvedConnection{c.text, c.text, c.text, 22};
        std::string id = rig.propose_id("c1");
        ASSERT_EQ(rig.events->payloads.size(), 1u) << c.what;
        const Json& card = rig.events->payloads[0];
        EXPECT_EQ(card["connName"].get<std::string>(), c.shown) << c.what;
        EXPECT_EQ(card["host"].get<std::string>(), c.shown) << c.what;
        EXPECT_EQ(card["username"].get<std::string>(), c.shown) << c.what;

        // Approved with a session grant, so that the name also appears in the list of grants.
        ASSERT_TRUE(rig.broker->resolve_terminal_approval(id, true, false, true)) << c.what;
        ASSERT_FALSE(rig.audits.empty()) << c.what;
        // The kept run is not executed, so the last record is still the decision. An outcome
        // record would have empty connection fields.
        Json audit = audit_record_json(rig.audits.back());
        EXPECT_EQ(audit["connName"].get<std::string>(), c.shown) << c.what;
        EXPECT_EQ(audit["host"].get<std::string>(), c.shown) << c.what;
        EXPECT_EQ(audit["username"].get<std::string>(), c.shown) << c.what;
        Json grants = rig.broker->list_session_grants(rig.now);
        ASSERT_EQ(grants.size(), 1u) << c.what;
        EXPECT_EQ(grants[0]["connName"].get<std::string>(), c.shown) << c.what;
    }
}

}  // namespace
}  // namespace zolvet::mcp::guard
