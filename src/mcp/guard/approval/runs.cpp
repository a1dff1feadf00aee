// The runs of approved proposals: one task each, owned by the runtime (which
// waits for it at exit), calling the server's runner and recording the
// outcome. Nothing cancels a run: after a server stop it still goes to its
// end, and its outcome is then dropped.
#include <algorithm>

#include "core/error.h"
#include "core/runtime.h"
#include "core/log.h"
#include "mcp/guard/approval/broker.h"

namespace zolvet::mcp::guard {

namespace asio = boost::asio;

void ApprovalBroker::spawn_approved_command(RunJob job) {
    std::string approval_id = job.approval_id;
    try {
        if (!spawn_) throw Error("no task owner for runs");
        spawn_(run_approved_command(shared_from_this(), std::move(job)));
    } catch (const std::exception& e) {
        // A run that cannot start is a failed run, not one left running.
        record_command_outcome(approval_id, std::string("the run could not start: ") + e.what(), Clock::duration{});
    }
}

asio::awaitable<void> ApprovalBroker::run_approved_command(std::shared_ptr<ApprovalBroker> broker, RunJob job) {
    Clock::time_point start = broker->now();
    RunResult result;
    try {
        if (job.file) {
            result = co_await broker->runner_->put_file(job.conn_id, job.file->path, std::move(job.file->content),
                                                        job.file->mode);
        } else {
            result = co_await broker->runner_->run_command(job.conn_id, job.command, job.run_timeout, job.visible);
        }
    } catch (const std::exception& e) {
        result = std::string(e.what());
    }
    Clock::duration elapsed = broker->now() - start;
    if (broker->runtime_) {
        auto record = [&] { broker->record_command_outcome(job.approval_id, result, elapsed); };
        co_await broker->runtime_->blocking("record outcome", std::move(record));
    } else {
        broker->record_command_outcome(job.approval_id, result, elapsed);
    }
}

void ApprovalBroker::record_command_outcome(const std::string& approval_id, const RunResult& result,
                                            Clock::duration elapsed) {
    Clock::time_point now = clock_.monotonic();
    try {
        auto approvals = approvals_.lock();
        auto it = std::find_if(approvals->begin(), approvals->end(), [&](const TerminalApproval& a) {
            return a.approval_id == approval_id && std::holds_alternative<RunningCommand>(a.state);
        });
        if (it == approvals->end()) return;  // the server stopped, or polling removed it
        if (const auto* output = std::get_if<CommandOutput>(&result)) {
            it->state = CompletedCommand{*output};
        } else {
            it->state = FailedCommand{"execution_failed"};
        }
        it->finished_at = now;
    } catch (const Error&) {
        return;
    }
    AuditRecord r;
    r.kind = "outcome";
    r.at = wall_ms();
    r.approval_id = approval_id;
    if (const auto* output = std::get_if<CommandOutput>(&result)) {
        r.outcome = "completed";
        r.exit_code = output->exit_code;
        r.stdout_bytes = output->stdout_text.size();
        r.stderr_bytes = output->stderr_text.size();
    } else {
        log::warn("app_lib::mcp::terminal_approval", "[mcp] terminal command failed: {}", std::get<std::string>(result));
        r.outcome = "failed";
    }
    r.duration_ms = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
    r.server_port = server_port_;
    if (audit_) audit_(r);
}

}  // namespace zolvet::mcp::guard
