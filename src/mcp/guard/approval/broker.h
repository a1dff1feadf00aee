// The approval broker of one run of the MCP server. Every shell command or
// file write that an agent proposes waits here for the user (or is approved
// at once by a session grant the user gave for its connection); approved
// proposals run as tasks of their own through the server's CommandRunner,
// and each proposal's state stays here for the agent to collect. Every
// decision and outcome goes to the audit sink.
//
// Shared by the MCP request handlers (propose, poll), the interface's
// commands (respond, grants), the sweeper and the runs. Two locks: the
// approvals, then the grants, never the reverse. Events, audit records and
// run starts always happen with neither held.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/poison.h"
#include "mcp/guard/approval/file_preview.h"
#include "mcp/guard/audit/audit_record.h"
#include "mcp/guard/run_state.h"

namespace zolvet {
class Runtime;
}

namespace zolvet::mcp::guard {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kApprovalWindow{120};
inline constexpr std::chrono::seconds kFinishedRetention{600};
inline constexpr std::chrono::milliseconds kSweepInterval{500};
inline constexpr std::chrono::seconds kGrantLifetime{1800};
inline constexpr std::uint32_t kGrantUses = 25;
inline constexpr std::size_t kMaxGrants = 5;
inline constexpr std::uint32_t kMaxPolls = 60;

// A saved connection as the card shows it.
struct ResolvedConnection {
    std::string name;
    std::string host;
    std::string username;
    std::uint16_t port = 22;

    bool operator==(const ResolvedConnection&) const = default;
};

// A proposed file write.
struct FileWrite {
    std::string path;     // where the runner writes
    std::string content;  // the bytes
    FilePreview shown;    // path as shown, sha256, preview, bytes, previewTruncated
    std::optional<std::uint32_t> mode;  // permission bits, handed on unchanged
};

// What the user is shown, and what a proposal answers.
struct ApprovalPrompt {
    std::string approval_id;
    std::string conn_id;
    std::string conn_name;
    std::string host;
    std::string username;
    std::string command;
    std::optional<FilePreview> file;
    std::uint64_t expires_at = 0;  // wall clock, ms
    std::uint16_t port = 0;
    bool default_visible = false;
};

// {approvalId, connId, connName, host, username, port, command, expiresAt,
// defaultVisible, file: null | {path, bytes, sha256, preview, previewTruncated,
// mode: the bits in octal text, or null}}
Json approval_prompt_payload(const ApprovalPrompt& prompt);

enum class Decision : std::uint8_t {
    Approved,
    AutoApproved,
    Refused,
    RefusedTimeout,
    Cancelled,
    NotAllowed,
    VaultLocked,
    VaultUpdateRequired,
};
std::string_view decision_name(Decision decision);

// What a run gives back: the output, or the runner's failure text.
using RunResult = std::variant<CommandOutput, std::string>;

// Carries out approved proposals over SSH and SFTP. Calls may overlap.
class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    // `visible`: in the agent's terminal tab, else in the background.
    virtual boost::asio::awaitable<RunResult> run_command(std::string conn_id, std::string command,
                                                          std::chrono::seconds timeout, bool visible) = 0;
    virtual boost::asio::awaitable<RunResult> put_file(std::string conn_id, std::string path, std::string content,
                                                       std::optional<std::uint32_t> mode) = 0;
};

// Tells the interface; never reports a failure back.
class ApprovalEvents {
public:
    virtual ~ApprovalEvents() = default;
    virtual void approval_requested(const ApprovalPrompt& prompt) = 0;
    virtual void approval_closed(const std::string& approval_id) = 0;
    virtual void approval_auto_approved(const ApprovalPrompt& prompt) = 0;
};

using AuditSink = std::function<void(const AuditRecord&)>;
// Remembers the tab choice of an approved proposal as the next card's
// default, in the settings of the account the run serves.
using VisibleChoiceSink = std::function<void(bool visible)>;
// Starts a run's task; the owner (the runtime) waits for it at exit.
using RunSpawner = std::function<void(boost::asio::awaitable<void>)>;

// Replaceable for tests: the monotonic clock and the wall clock in ms.
struct BrokerClock {
    std::function<Clock::time_point()> monotonic = [] { return Clock::now(); };
    std::function<std::int64_t()> wall_ms;  // empty: the system clock
};

struct BrokerParts {
    std::shared_ptr<ApprovalEvents> events;
    AuditSink audit;
    std::shared_ptr<CommandRunner> runner;
    std::uint16_t server_port = 0;
    RunSpawner spawn;
    BrokerClock clock = {};
    // Where the runs record their outcome (an audit line is file work);
    // nullptr: on the run's own executor.
    Runtime* runtime = nullptr;
    VisibleChoiceSink remember_visible = {};  // empty: nothing remembered
};

class ApprovalBroker : public std::enable_shared_from_this<ApprovalBroker> {
public:
    struct Stopped {};
    struct Busy {};
    using Proposal = std::variant<Stopped, Busy, ApprovalPrompt>;

    static std::shared_ptr<ApprovalBroker> create(BrokerParts parts);
    ~ApprovalBroker();

    // Starts the sweeper on the runtime: every 500 ms it times out proposals
    // left unanswered for 120 s and forgets finished ones after 600 s. It
    // ends within one interval of cancel_pending_approvals().
    void start_sweeper(Runtime& runtime);

    Proposal request_terminal_approval(const std::string& conn_id, const ResolvedConnection& connection,
                                       const std::string& command, std::chrono::seconds run_timeout,
                                       Clock::time_point now, bool default_visible, std::optional<FileWrite> file);
    // A copy of the state; the 61st poll removes the proposal and answers
    // failed("abandoned"). nullopt: not found.
    std::optional<CommandRunState> poll_terminal_approval(const std::string& approval_id);
    // The audit line of a proposal the tools refused before any approval.
    void audit_refused_request(const std::string& conn_id, const std::string& conn_name, const std::string& command,
                               Decision decision);

    // The user's answer; false when no proposal of that id awaits approval
    // (then nothing changes, the remembered tab choice included).
    bool resolve_terminal_approval(const std::string& approval_id, bool approve, bool visible, bool grant_session);

    Json list_session_grants(Clock::time_point now);
    void clear_session_grants();
    void revoke_session_grant(const std::string& conn_id);
    bool check_session_grant(const std::string& conn_id, Clock::time_point now, bool consume);

    void expire_terminal_approvals(Clock::time_point now);
    // At server stop: no new proposals, grants cleared, waiting ones
    // cancelled, every approval dropped, the sweeper told to end.
    void cancel_pending_approvals();
    bool stopped() const { return stop_.load(); }

    // Stores a run's result on its approval, if it is still running, and
    // writes the outcome's audit line.
    void record_command_outcome(const std::string& approval_id, const RunResult& result, Clock::duration elapsed);

    Clock::time_point now() const { return clock_.monotonic(); }

    void poison_approvals_for_test() { approvals_.poison_for_test(); }
    void poison_grants_for_test() { grants_.poison_for_test(); }

private:
    struct TerminalApproval {
        std::string approval_id;
        std::string conn_id;
        ResolvedConnection connection;
        std::string command;
        std::optional<FileWrite> file;
        CommandRunState state;
        std::chrono::seconds run_timeout{30};
        Clock::time_point deadline;
        std::optional<Clock::time_point> approved_at;
        std::optional<Clock::time_point> finished_at;
        std::uint32_t polls = 0;
        bool visible = false;
    };
    struct SessionGrant {
        std::string conn_id;
        std::string conn_name;
        Clock::time_point granted_at;
        std::uint32_t uses = 0;
        bool valid_at(Clock::time_point now) const { return now - granted_at < kGrantLifetime && uses < kGrantUses; }
    };
    struct RunJob {
        std::string approval_id;
        std::string conn_id;
        std::string command;
        std::optional<FileWrite> file;
        std::chrono::seconds run_timeout;
        bool visible;
    };

    explicit ApprovalBroker(BrokerParts parts);
    std::int64_t wall_ms() const;
    void audit_approval_decision(const TerminalApproval& approval, Decision decision);
    void spawn_approved_command(RunJob job);
    static boost::asio::awaitable<void> run_approved_command(std::shared_ptr<ApprovalBroker> broker, RunJob job);
    static boost::asio::awaitable<void> sweep(std::shared_ptr<ApprovalBroker> broker, Runtime& runtime);
    void add_session_grant(const std::string& conn_id, const std::string& conn_name, Clock::time_point now);

    std::shared_ptr<ApprovalEvents> events_;
    AuditSink audit_;
    std::shared_ptr<CommandRunner> runner_;
    std::uint16_t server_port_;
    RunSpawner spawn_;
    BrokerClock clock_;
    Runtime* runtime_;
    VisibleChoiceSink remember_visible_;
    std::atomic<bool> stop_{false};
    Poisonable<std::vector<TerminalApproval>> approvals_{"mcp approvals lock poisoned"};
    Poisonable<std::vector<SessionGrant>> grants_{"mcp grants lock poisoned"};
    std::mutex sweeper_mutex_;  // guards sweeper_timer_
    std::shared_ptr<boost::asio::steady_timer> sweeper_timer_;
};

}  // namespace zolvet::mcp::guard
