/*
 * Keeps the terminal commands that wait for a person's decision, and the session grants that can
 * decide instead. request_terminal_approval files a proposal; resolve_terminal_approval, the
 * sweeper or cancel_pending_approvals moves it out of AwaitingApproval, and poll_terminal_approval
 * reports its state. Approvals and grants have separate locks, and a request takes the grants lock
 * while holding the approvals lock, so no code may nest them the other way round. State changes
 * under the lock; audit records, events and command starts follow from copies after it is
 * released.
 */
#include "mcp/guard/approval/broker.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "core/clock.h"
#include "core/error.h"
#include "core/runtime.h"
#include "core/uuid.h"

namespace zolvet::mcp::guard {

namespace asio = boost::asio;

// The connection's texts pass through shown_text, while the command goes out exactly as stored. A
// proposal without a file writes "file" as null instead of leaving the key out, and a file without
// mode bits does the same with "mode".
Json approval_prompt_payload(const ApprovalPrompt& prompt) {
    Json out = Json::object();
    out["approvalId"] = prompt.approval_id;
    out["connId"] = prompt.conn_id;
    out["connName"] = shown_text(prompt.conn_name);
    out["host"] = shown_text(prompt.host);
    out["username"] = shown_text(prompt.username);
    out["port"] = prompt.port;
    out["command"] = prompt.command;
    out["expiresAt"] = prompt.expires_at;
    out["defaultVisible"] = prompt.default_visible;
    if (prompt.file) {
        Json file = Json::object();
        file["path"] = prompt.file->path;
        file["bytes"] = prompt.file->bytes;
        file["sha256"] = prompt.file->sha256;
        file["preview"] = prompt.file->preview;
        file["previewTruncated"] = prompt.file->preview_truncated;
        file["mode"] = prompt.file->mode ? Json(octal_mode(*prompt.file->mode)) : Json(nullptr);
        out["file"] = std::move(file);
    } else {
        out["file"] = nullptr;
    }
    return out;
}

std::string_view decision_name(Decision decision) {
    switch (decision) {
        case Decision::Approved: return "approved";
        case Decision::AutoApproved: return "auto_approved";
        case Decision::Refused: return "refused";
        case Decision::RefusedTimeout: return "refused_timeout";
        case Decision::Cancelled: return "cancelled";
        case Decision::NotAllowed: return "not_allowed";
        case Decision::VaultLocked: return "vault_locked";
        case Decision::VaultUpdateRequired: return "vault_update_required";
    }
    // Reached only by a value without a case above. The switch has no default, so a compiler that
    // warns about unhandled enumerators can point out a new decision that lacks a name.
    return "";
}

// The broker has to be owned by a shared_ptr, because start_sweeper calls shared_from_this().
std::shared_ptr<ApprovalBroker> ApprovalBroker::create(BrokerParts parts) {
    return std::shared_ptr<ApprovalBroker>(new ApprovalBroker(std::move(parts)));
}

ApprovalBroker::ApprovalBroker(BrokerParts parts)
    : events_(std::move(parts.events)),
      audit_(std::move(parts.audit)),
      runner_(std::move(parts.runner)),
      server_port_(parts.server_port),
      spawn_(std::move(parts.spawn)),
      clock_(std::move(parts.clock)),
      runtime_(parts.runtime),
      remember_visible_(std::move(parts.remember_visible)) {}

ApprovalBroker::~ApprovalBroker() = default;

// Prefers the clock that was handed in over now_ms(). Negative times become 0, so the unsigned
// cast for expires_at cannot wrap to a huge number.
std::int64_t ApprovalBroker::wall_ms() const {
    std::int64_t ms = clock_.wall_ms ? clock_.wall_ms() : now_ms();
    return std::max<std::int64_t>(ms, 0);
}

void ApprovalBroker::start_sweeper(Runtime& runtime) {
    auto strand = asio::make_strand(runtime.io());
    auto timer = std::make_shared<asio::steady_timer>(strand);
    {
        // Stored before the coroutine starts: sweep reads the member once and ends at once when it
        // is null.
        std::lock_guard lock(sweeper_mutex_);
        sweeper_timer_ = timer;
    }
    runtime.spawn_coroutine_on(strand, sweep(shared_from_this(), runtime));
}

// Holding the broker by shared_ptr keeps it alive for as long as the loop runs, so dropping the
// other owners does not end the sweeping; cancel_pending_approvals does. The runtime is only a
// reference and must outlive the coroutine.
asio::awaitable<void> ApprovalBroker::sweep(std::shared_ptr<ApprovalBroker> broker, Runtime& runtime) {
    std::shared_ptr<asio::steady_timer> timer;
    {
        std::lock_guard lock(broker->sweeper_mutex_);
        timer = broker->sweeper_timer_;
    }
    // A cancel that arrives while the blocking step runs finds no wait to end; this test catches
    // that stop instead.
    while (timer && !broker->stopped()) {
        timer->expires_after(kSweepInterval);
        boost::system::error_code ec;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // A cancelled wait is the stop (or the program's exit).
        if (ec || broker->stopped()) break;
        // Timed-out proposals are audited: file work, off the timer's thread.
        auto step = [broker] { broker->expire_terminal_approvals(broker->now()); };
        // The timer is set again only after this step is done, so a slow sweep delays the next one
        // instead of overlapping it.
        co_await runtime.blocking("approval sweep", std::move(step));
    }
}

ApprovalBroker::Proposal ApprovalBroker::request_terminal_approval(const std::string& conn_id,
                                                                   const ResolvedConnection& connection,
                                                                   const std::string& command,
                                                                   std::chrono::seconds run_timeout,
                                                                   Clock::time_point now, bool default_visible,
                                                                   std::optional<FileWrite> file) {
    if (stopped()) return Stopped{};
    ApprovalPrompt prompt;
    std::optional<TerminalApproval> auto_approved;
    try {
        auto approvals = approvals_.lock();
        // One proposal at a time may await a decision, across all connections. The deadline is not
        // looked at here, so an overdue proposal keeps others out until expire_terminal_approvals
        // has refused it.
        for (const TerminalApproval& a : *approvals) {
            if (std::holds_alternative<AwaitingApproval>(a.state)) return Busy{};
        }
        bool grant_applies = false;
        // A grant approves commands only, and never beside a command of the
        // same connection still running.
        if (!file && check_session_grant(conn_id, now, false)) {
            for (const TerminalApproval& a : *approvals) {
                if (a.conn_id == conn_id && std::holds_alternative<RunningCommand>(a.state)) return Busy{};
            }
            // The check above passed false and only looked. The use is counted here, after the
            // test for a running command, so a request answered Busy costs none. This second
            // result decides, since the grants lock was free in between and the grant may be gone;
            // the person is then asked as usual.
            grant_applies = check_session_grant(conn_id, now, true);
        }
        TerminalApproval approval;
        approval.approval_id = new_uuid_v4();
        approval.conn_id = conn_id;
        approval.connection = connection;
        approval.command = command;
        approval.run_timeout = run_timeout;
        approval.deadline = now + kApprovalWindow;
        if (grant_applies) {
            approval.state = RunningCommand{};
            approval.approved_at = now;
            // A command nobody was asked about is always marked visible, whatever default_visible
            // says.
            approval.visible = true;
        } else {
            approval.state = AwaitingApproval{};
            approval.visible = default_visible;
        }
        prompt.approval_id = approval.approval_id;
        prompt.conn_id = conn_id;
        prompt.conn_name = connection.name;
        prompt.host = connection.host;
        prompt.username = connection.username;
        prompt.command = command;
        if (file) {
            prompt.file = file->shown;
            prompt.file->mode = file->mode;  // the bits the runner is handed, whatever was shown before
        }
        // Wall time in milliseconds, for the prompt: at 1'000'000 it expires at 1'120'000. The
        // sweep goes by the monotonic deadline set above, and changing kApprovalWindow does not
        // move this value.
        prompt.expires_at = static_cast<std::uint64_t>(wall_ms()) + 120'000;
        prompt.port = connection.port;
        prompt.default_visible = default_visible;
        approval.file = std::move(file);
        // Copied before the move below, so that the audit and the start need neither the lock nor
        // the entry in the table.
        if (grant_applies) auto_approved = approval;
        approvals->push_back(std::move(approval));
    } catch (const Error&) {
        return Stopped{};  // the approvals lock is poisoned
    }
    // The decision is audited before the command is started. The job carries no file, because a
    // grant never applies to a file write.
    if (auto_approved) {
        audit_approval_decision(*auto_approved, Decision::AutoApproved);
        if (events_) events_->approval_auto_approved(prompt);
        spawn_approved_command(RunJob{auto_approved->approval_id, auto_approved->conn_id, auto_approved->command,
                                      std::nullopt, auto_approved->run_timeout, true});
    } else if (events_) {
        events_->approval_requested(prompt);
    }
    // Both paths answer with the prompt, whose approval_id is the key for poll_terminal_approval.
    return prompt;
}

// Each poll counts, whatever the state. If kMaxPolls were 3, polls 1 to 3 would get the state, the
// 4th would remove the entry and get "abandoned", and a 5th would find nothing. Removing the entry
// does not itself stop a running command.
std::optional<CommandRunState> ApprovalBroker::poll_terminal_approval(const std::string& approval_id) {
    try {
        auto approvals = approvals_.lock();
        auto it = std::find_if(approvals->begin(), approvals->end(),
                               [&](const TerminalApproval& a) { return a.approval_id == approval_id; });
        if (it == approvals->end()) return std::nullopt;
        ++it->polls;
        if (it->polls <= kMaxPolls) return it->state;
        approvals->erase(it);
        return FailedCommand{"abandoned"};
    } catch (const Error&) {
        return std::nullopt;
    }
}

// Records a request by its connection and command alone, without a stored approval, so
// approval_id, host, username and port keep the defaults of AuditRecord.
void ApprovalBroker::audit_refused_request(const std::string& conn_id, const std::string& conn_name,
                                           const std::string& command, Decision decision) {
    AuditRecord r;
    r.kind = "decision";
    r.at = wall_ms();
    r.conn_id = conn_id;
    r.conn_name = shown_text(conn_name);
    r.command = command;
    r.decision = std::string(decision_name(decision));
    r.server_port = server_port_;
    if (audit_) audit_(r);
}

void ApprovalBroker::audit_approval_decision(const TerminalApproval& approval, Decision decision) {
    AuditRecord r;
    r.kind = "decision";
    r.at = wall_ms();
    r.approval_id = approval.approval_id;
    r.conn_id = approval.conn_id;
    r.conn_name = shown_text(approval.connection.name);
    r.host = shown_text(approval.connection.host);
    r.username = shown_text(approval.connection.username);
    r.port = approval.connection.port;
    r.command = approval.command;
    r.decision = std::string(decision_name(decision));
    r.server_port = server_port_;
    // Only the two approving decisions carry a run mode. A file outranks the visible flag: a file
    // write approved with visible set is recorded as "sftp".
    if (decision == Decision::Approved || decision == Decision::AutoApproved) {
        r.run_mode = approval.file ? "sftp" : approval.visible ? "visible_tab" : "background";
    }
    if (audit_) audit_(r);
}

// Answers true only to the call that decides. The state is tested and changed under one lock, so
// when two answers, or an answer and the sweep, meet, the first wins and a later answer gets
// false.
bool ApprovalBroker::resolve_terminal_approval(const std::string& approval_id, bool approve, bool visible,
                                               bool grant_session) {
    Clock::time_point now = clock_.monotonic();
    std::optional<TerminalApproval> decided;
    try {
        auto approvals = approvals_.lock();
        auto it = std::find_if(approvals->begin(), approvals->end(), [&](const TerminalApproval& a) {
            return a.approval_id == approval_id && std::holds_alternative<AwaitingApproval>(a.state);
        });
        if (it == approvals->end()) return false;
        if (approve) {
            it->state = RunningCommand{};
            it->approved_at = now;
            it->visible = visible;
        } else {
            it->state = RefusedCommand{"refused"};
            it->finished_at = now;
        }
        // Copied under the lock, because the entry may be changed or erased as soon as the lock is
        // released.
        decided = *it;
    } catch (const Error&) {
        return false;
    }
    // A refusal ends here, so `visible` and `grant_session` have no effect with it.
    if (!approve) {
        audit_approval_decision(*decided, Decision::Refused);
        if (events_) events_->approval_closed(decided->approval_id);
        return true;
    }
    audit_approval_decision(*decided, Decision::Approved);
    if (remember_visible_) remember_visible_(visible);
    // The approval that creates the grant is not counted against it: the grant starts with zero
    // uses, and this command was approved by hand.
    if (grant_session) add_session_grant(decided->conn_id, decided->connection.name, now);
    spawn_approved_command(RunJob{decided->approval_id, decided->conn_id, decided->command, std::move(decided->file),
                                  decided->run_timeout, decided->visible});
    return true;
}

void ApprovalBroker::add_session_grant(const std::string& conn_id, const std::string& conn_name,
                                       Clock::time_point now) {
    try {
        auto grants = grants_.lock();
        // Keeps one grant per connection: a new one replaces the old and starts its uses and
        // lifetime afresh. Grants no longer valid go too, so they cannot push a valid one out at
        // the limit below.
        std::erase_if(*grants, [&](const SessionGrant& g) { return g.conn_id == conn_id || !g.valid_at(now); });
        grants->push_back(SessionGrant{conn_id, conn_name, now, 0});
        while (grants->size() > kMaxGrants) {
            // With equal times min_element picks the first entry, while the new grant stands last,
            // so a tie removes an older one.
            auto oldest = std::min_element(grants->begin(), grants->end(), [](const SessionGrant& a, const SessionGrant& b) {
                return a.granted_at < b.granted_at;
            });
            grants->erase(oldest);
        }
    } catch (const Error&) {
        // A poisoned grants lock: the approval stands, without a grant.
    }
}

// With `consume` false this only asks, with true it also counts a use; either way a grant found
// invalid is removed. A poisoned lock answers false, which leads to asking the person rather than
// to approval.
bool ApprovalBroker::check_session_grant(const std::string& conn_id, Clock::time_point now, bool consume) {
    try {
        auto grants = grants_.lock();
        auto it = std::find_if(grants->begin(), grants->end(), [&](const SessionGrant& g) { return g.conn_id == conn_id; });
        if (it == grants->end()) return false;
        if (!it->valid_at(now)) {
            grants->erase(it);
            return false;
        }
        if (consume) ++it->uses;
        return true;
    } catch (const Error&) {
        return false;
    }
}

Json ApprovalBroker::list_session_grants(Clock::time_point now) {
    Json out = Json::array();
    std::vector<SessionGrant> valid;
    try {
        auto grants = grants_.lock();
        for (const SessionGrant& g : *grants) {
            if (g.valid_at(now)) valid.push_back(g);
        }
    } catch (const Error&) {
        return out;
    }
    // Oldest first, with equal times in table order. Sorting and building the JSON work on copies,
    // so the lock is held only for the copying.
    std::stable_sort(valid.begin(), valid.end(),
                     [](const SessionGrant& a, const SessionGrant& b) { return a.granted_at < b.granted_at; });
    for (const SessionGrant& g : valid) {
        Json grant = Json::object();
        grant["connId"] = g.conn_id;
        grant["connName"] = shown_text(g.conn_name);
        grant["used"] = g.uses;
        grant["remaining"] = kGrantUses - g.uses;
        // The cast drops the fraction: 59.9 seconds left are given as 59.
        grant["expiresInSeconds"] =
            std::chrono::duration_cast<std::chrono::seconds>(kGrantLifetime - (now - g.granted_at)).count();
        out.push_back(std::move(grant));
    }
    return out;
}

void ApprovalBroker::clear_session_grants() {
    try {
        grants_.lock()->clear();
    } catch (const Error&) {
        // Poisoned: nothing to clear that anyone could still use.
    }
}

// Affects later requests only: a command already started under the grant is not touched.
void ApprovalBroker::revoke_session_grant(const std::string& conn_id) {
    try {
        auto grants = grants_.lock();
        std::erase_if(*grants, [&](const SessionGrant& g) { return g.conn_id == conn_id; });
    } catch (const Error&) {
        // Poisoned: every grant check already answers false.
    }
}

void ApprovalBroker::expire_terminal_approvals(Clock::time_point now) {
    std::vector<TerminalApproval> timed_out;
    try {
        auto approvals = approvals_.lock();
        for (TerminalApproval& a : *approvals) {
            // The deadline itself already counts as too late.
            if (std::holds_alternative<AwaitingApproval>(a.state) && a.deadline <= now) {
                a.state = RefusedCommand{"timeout"};
                a.finished_at = now;
                timed_out.push_back(a);
            }
        }
        // Entries without finished_at are kept however old they are. A proposal timed out just
        // above has age zero, so it stays until a sweep at least kFinishedRetention later, and a
        // poll can still read "timeout".
        std::erase_if(*approvals, [&](const TerminalApproval& a) {
            return a.finished_at && now - *a.finished_at >= kFinishedRetention;
        });
    } catch (const Error&) {
        return;
    }
    for (const TerminalApproval& a : timed_out) {
        audit_approval_decision(a, Decision::RefusedTimeout);
        if (events_) events_->approval_closed(a.approval_id);
    }
}

void ApprovalBroker::cancel_pending_approvals() {
    // Set before anything else, so new requests are answered Stopped and the sweeper sees the stop
    // as soon as its wait is cancelled.
    stop_.store(true);
    {
        std::lock_guard lock(sweeper_mutex_);
        if (sweeper_timer_) {
            // The timer belongs to the sweeper's strand: cancel it there.
            asio::post(sweeper_timer_->get_executor(), [timer = sweeper_timer_] { timer->cancel(); });
        }
    }
    // Done before the approvals are locked, so the grants go even when that lock is poisoned and
    // the function returns early.
    clear_session_grants();
    std::vector<TerminalApproval> cancelled;
    try {
        auto approvals = approvals_.lock();
        for (TerminalApproval& a : *approvals) {
            if (std::holds_alternative<AwaitingApproval>(a.state)) {
                a.state = RefusedCommand{"cancelled"};
                cancelled.push_back(a);
            }
        }
        // Drops running and finished entries as well, so a later poll finds nothing. Only the
        // proposals still waiting were copied, and only they are audited as cancelled and closed
        // in the interface.
        approvals->clear();
    } catch (const Error&) {
        return;
    }
    for (const TerminalApproval& a : cancelled) {
        audit_approval_decision(a, Decision::Cancelled);
        if (events_) events_->approval_closed(a.approval_id);
    }
}

}  // namespace zolvet::mcp::guard
