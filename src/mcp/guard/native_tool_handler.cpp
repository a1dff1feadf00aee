// The terminal tools of one server run: the terminal guard over the run's
// runner, notifier and audit log.
#include <variant>

#include "lib/app.h"
#include "mcp/agent_exec.h"
#include "mcp/approval_notifier.h"
#include "mcp/guard/native_tools.h"
#include "mcp/tools/terminal_tool_seam.h"

namespace zolvet::mcp {
namespace {

namespace asio = boost::asio;

// Passes the broker's events to the run's notifier. A closure carries just the id, so it is
// announced as a cancellation whatever ended the wait.
class NotifierEvents final : public guard::ApprovalEvents {
public:
    explicit NotifierEvents(std::shared_ptr<ApprovalNotifier> notifier) : notifier_(std::move(notifier)) {}
    void approval_requested(const guard::ApprovalPrompt& prompt) override {
        notifier_->announce_pending_approval(guard::approval_prompt_payload(prompt));
    }
    void approval_closed(const std::string& approval_id) override { notifier_->announce_approval_cancelled(approval_id); }
    void approval_auto_approved(const guard::ApprovalPrompt& prompt) override {
        notifier_->announce_auto_approved(guard::approval_prompt_payload(prompt));
    }

private:
    std::shared_ptr<ApprovalNotifier> notifier_;
};

// Only the string alternative becomes a failure: a command that ran and exited with 2 stays an
// output with exit code 2. The result is taken by value so that its texts can be moved out.
guard::RunResult as_run_result(AgentExecResult result) {
    if (auto* failure = std::get_if<std::string>(&result)) return std::move(*failure);
    AgentExecOutput& out = std::get<AgentExecOutput>(result);
    return guard::CommandOutput{std::move(out.stdout_text), std::move(out.stderr_text), out.exit_code, out.truncated};
}

class RemoteRunner final : public guard::CommandRunner {
public:
    explicit RemoteRunner(std::shared_ptr<RemoteCommandRunner> runner) : runner_(std::move(runner)) {}
    // The arguments are taken by value because they must live in the coroutine's frame. Asio
    // starts an awaitable only when it is awaited, so this object has to live until then.
    asio::awaitable<guard::RunResult> run_command(std::string conn_id, std::string command,
                                                  std::chrono::seconds timeout, bool visible) override {
        co_return as_run_result(co_await runner_->run_command(std::move(conn_id), std::move(command), timeout,
                                                              visible ? RunMode::VisibleTab : RunMode::Background));
    }
    asio::awaitable<guard::RunResult> put_file(std::string conn_id, std::string path, std::string content,
                                               std::optional<std::uint32_t> mode) override {
        // An absent mode is handed on as absent; no default is chosen here.
        co_return as_run_result(
            co_await runner_->put_file(std::move(conn_id), std::move(path), std::move(content), mode));
    }

private:
    std::shared_ptr<RemoteCommandRunner> runner_;
};

}  // namespace

std::shared_ptr<NativeToolHandler> make_terminal_tool_handler(const NativeToolHost& host) {
    // The adapters share ownership of the notifier and the runner, so both stay alive after `host`
    // is gone. The app is only borrowed and must outlive the handler.
    guard::TerminalGuard guard = guard::start_terminal_guard(*host.app, std::make_shared<NotifierEvents>(host.notifier),
                                                             std::make_shared<RemoteRunner>(host.runner), host.port);
    // The handler's constructor also registers this run's broker as the live one, replacing an
    // earlier run's, which is how the interface's commands find it.
    return std::make_shared<guard::GuardToolHandler>(*host.app, std::move(guard));
}

}  // namespace zolvet::mcp
