// An approval broker on an injected clock, with events, audit records and
// runs recorded instead of sent: runs are kept and run only when a test
// asks for them.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

#include "mcp/guard/approval/broker.h"

namespace zolvet::mcp::guard::test {

// Keeps each event as "kind:id" in seen, in order. Closing an approval stores no payload, so the
// indexes of seen and payloads drift apart once something is closed.
struct RecordingEvents final : ApprovalEvents {
    std::vector<std::string> seen;
    std::vector<Json> payloads;
    void approval_requested(const ApprovalPrompt& p) override {
        seen.push_back("requested:" + p.approval_id);
        payloads.push_back(approval_prompt_payload(p));
    }
    void approval_closed(const std::string& id) override { seen.push_back("closed:" + id); }
    void approval_auto_approved(const ApprovalPrompt& p) override {
        seen.push_back("auto:" + p.approval_id);
        payloads.push_back(approval_prompt_payload(p));
    }
};

// Stands in for the remote side: it notes each call as text and answers at once. The note is made
// when the run is executed, not when it is handed over, so calls stays empty until run_all().
struct FakeRunner final : CommandRunner {
    std::vector<std::string> calls;
    // What run_command returns; a test replaces it to make a run fail. put_file does not use it
    // and always succeeds.
    RunResult next = CommandOutput{"out\n", "err", 2, false};
    boost::asio::awaitable<RunResult> run_command(std::string conn_id, std::string command, std::chrono::seconds timeout,
                                                  bool visible) override {
        calls.push_back("run " + conn_id + " " + command + " " + std::to_string(timeout.count()) +
                        (visible ? " visible" : " background"));
        co_return next;
    }
    boost::asio::awaitable<RunResult> put_file(std::string conn_id, std::string path, std::string content,
                                               std::optional<std::uint32_t> mode) override {
        // The mode is printed in decimal, so a file mode of octal 644 shows up as 420.
        calls.push_back("put " + conn_id + " " + path + " " + std::to_string(content.size()) + " " +
                        (mode ? std::to_string(*mode) : "-"));
        co_return CommandOutput{"wrote", "", 0, false};
    }
};

// The broker's callbacks capture this, so a rig must stay where it was built. The recording
// members are declared before the broker because its parts are made from them. Only now is meant
// to be moved by a test; the second clock always says 1000 ms, which is the "at" of every audit
// record.
struct BrokerRig {
    Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1000);
    Clock::time_point now = t0;
    std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
    std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
    std::vector<AuditRecord> audits;
    // Approved runs wait here, so a test can look at the running state for as long as it likes.
    std::vector<boost::asio::awaitable<void>> runs;
    std::shared_ptr<ApprovalBroker> broker = ApprovalBroker::create(BrokerParts{
        events,
        [this](const AuditRecord& r) { audits.push_back(r); },
        runner,
        8762,
        [this](boost::asio::awaitable<void> run) { runs.push_back(std::move(run)); },
        BrokerClock{[this] { return now; }, [] { return std::int64_t{1'000}; }},
    });
    ResolvedConnection box{"Box", "10.0.0.5", "deploy", 2222};

    // Runs every kept run to its end.
    void run_all() {
        boost::asio::io_context io;
        // The coroutines are moved into the context and the emptied list is cleared before
        // io.run(), so a run added meanwhile would be kept for the next call.
        for (auto& run : runs) boost::asio::co_spawn(io, std::move(run), boost::asio::detached);
        runs.clear();
        io.run();
    }

    // Uses the rig's present time as the time of the request, so moving now beforehand decides how
    // old a grant looks.
    ApprovalBroker::Proposal propose(const std::string& conn, const std::string& command = "uptime",
                                     std::optional<FileWrite> file = std::nullopt, bool visible = false) {
        return broker->request_terminal_approval(conn, box, command, std::chrono::seconds(30), now, visible,
                                                 std::move(file));
    }
    // Gives an empty string when the broker is busy or stopped. An auto-approved command also
    // comes back as a prompt, so its id is returned as well.
    std::string propose_id(const std::string& conn, const std::string& command = "uptime") {
        auto p = propose(conn, command);
        return std::holds_alternative<ApprovalPrompt>(p) ? std::get<ApprovalPrompt>(p).approval_id : "";
    }
};

}  // namespace zolvet::mcp::guard::test
