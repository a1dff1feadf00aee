// EngineState: the sync engine's one managed state, registered in setup
// right after the account database handle and alive for the whole run.
// It holds the signed-in identity, the registry of scopes with a running
// task, the lock that serialises account switches, and the app-wide active
// flag.
//
// Lock order: switch_lock first (it may be held across waits); then, one at
// a time and never nested, the account database lock, auth, tasks. auth and
// tasks are only held for short work that never waits.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/async_lock.h"
#include "core/poison.h"
#include "sync/db/engine_notify.h"
#include "sync/engine/sync_auth.h"

namespace zolvet {
class Runtime;
}
namespace zolvet::lib {
class App;
}

namespace zolvet::sync {

inline constexpr std::string_view kTasksLockPoisoned = "tasks lock poisoned";

// An unbounded channel of empty wake-up messages. Any number of pending
// messages means one request, so it keeps at most one: a send never waits
// and never fails. Ends when its sender is gone.
class WakeChannel {
public:
    explicit WakeChannel(boost::asio::any_io_executor executor);

    // Any thread. Dropped silently once the channel is closed.
    void send() noexcept;
    // Closes the channel: a waiting or later receive reports the end.
    void close() noexcept;
    // Waits for one message; false when the channel has been closed.
    boost::asio::awaitable<bool> receive();
    // Takes the queued wake-up, if any, without waiting.
    bool try_receive();
    // True (and cleared) when a wake-up was sent since the last take, also
    // one the channel refused or a cancelled receive swallowed.
    bool take_pending() noexcept { return pending_.exchange(false); }
    // To be called after a receive was cancelled (a timer won the wait).
    // Asio 1.81's channel then refuses every send until the next receive
    // starts (a cancelled waiter leaves it "blocked" although it buffers);
    // this puts it back to buffering unless it was closed. A wake-up sent
    // meanwhile is still seen by take_pending().
    void recover_from_cancelled_receive();
    // Marks the task as being stopped. An abort reaches the task once, as the
    // cancellation of its current wait, which may read as a timer; the task
    // checks this mark so that it ends instead of waiting again.
    void request_stop() noexcept { stop_.store(true); }
    bool stop_requested() const noexcept { return stop_.load(); }

private:
    using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    Channel channel_;
    std::atomic<bool> pending_{false};
    std::atomic<bool> stop_{false};
    std::mutex close_mu_;  // guards closed_: a recovery must not reopen a closed channel
    bool closed_ = false;
};

// The only sending end of a scope's wake channel: dropping it closes the
// channel, so the receiving task sees that no sender is left.
class WakeSender {
public:
    explicit WakeSender(std::shared_ptr<WakeChannel> channel) : channel_(std::move(channel)) {}
    WakeSender(const WakeSender&) = delete;
    WakeSender& operator=(const WakeSender&) = delete;
    WakeSender(WakeSender&&) noexcept = default;
    WakeSender& operator=(WakeSender&& other) noexcept;
    ~WakeSender();

    void send() const noexcept {
        if (channel_) channel_->send();
    }
    // See WakeChannel::request_stop; called before the task is aborted.
    void request_stop() const noexcept {
        if (channel_) channel_->request_stop();
    }

private:
    std::shared_ptr<WakeChannel> channel_;
};

// The handle of one spawned scope task: it can stop the task at its next
// suspension point and wait for its end. Copies share the task.
class ScopeTaskHandle {
public:
    ScopeTaskHandle() = default;

    // Starts `body` as a tracked coroutine on the runtime's workers.
    static ScopeTaskHandle spawn(Runtime& runtime, boost::asio::awaitable<void> body);

    // Any thread; idempotent. The task's current wait is cancelled (a cloud
    // exchange in flight is abandoned) and the task ends without going on.
    void abort() const;
    // Waits, holding no thread, until the task has ended.
    boost::asio::awaitable<void> join() const;
    // Blocks the calling thread until the task has ended (exit only).
    void wait() const;
    bool finished() const;

private:
    struct Shared;
    static boost::asio::awaitable<void> run(std::shared_ptr<Shared> shared, boost::asio::awaitable<void> body);
    std::shared_ptr<Shared> shared_;
};

// One registry entry: the scope's wake sender and its task.
struct ScopeTask {
    WakeSender wake_sender;
    ScopeTaskHandle handle;
};

// What a registration hands to a new scope task; the task owns it.
struct ScopeTaskConfig {
    lib::App* app = nullptr;
    std::string scope;
    std::string server_workspace_id;  // workspace scopes only
    std::optional<std::string> team_id;  // team scopes only
    std::shared_ptr<WakeChannel> wake_receiver;
    bool is_team = false;
    bool is_personal = false;
    bool is_vault = false;
};

using ScopeRegistry = std::unordered_map<std::string, ScopeTask>;

struct CloudTarget;
enum class VaultScope;

// Every wait of a scope task goes through this clock, so tests can run the
// loop's schedule in virtual time.
class ScopeClock {
public:
    enum class Woken { Timer, Wake, Closed };
    virtual ~ScopeClock() = default;
    // Waits for whichever comes first: `wait` elapsing or one message on
    // `wake` (taken off the channel). Closed when the channel has no sender.
    virtual boost::asio::awaitable<Woken> wait_or_wake(std::chrono::milliseconds wait, WakeChannel& wake) = 0;
    virtual boost::asio::awaitable<void> sleep(std::chrono::milliseconds wait) = 0;
};

// The real clock: Asio timers on the calling coroutine's executor.
std::shared_ptr<ScopeClock> steady_scope_clock();

// One sync cycle as the scope task runs it (push_drain's `cycle` unless a
// test replaces it).
using CycleRunner = std::function<boost::asio::awaitable<bool>(lib::App&, const std::string&, const CloudTarget&,
                                                               VaultScope)>;

class EngineState final : public ScopeWaker {
public:
    EngineState() : tasks("tasks lock poisoned") {}

    IdentitySlot auth;
    Poisonable<ScopeRegistry> tasks;
    AsyncLock switch_lock;
    std::atomic<bool> active{true};
    // Set when an account switch failed; cleared by a sign-in that names
    // its account (see sync_set_auth).
    std::atomic<bool> switch_failed{false};
    // Set by an account switch from before it stops the tasks until the new
    // identity is stored: the identity and the open database may belong to
    // two accounts meanwhile, so no task starts a cycle (the switch wakes
    // every task once they agree again).
    std::atomic<bool> switching{false};
    // What scope tasks wait with and run; set before any scope registers.
    std::shared_ptr<ScopeClock> clock = steady_scope_clock();
    CycleRunner run_cycle;

    // One wake-up to the scope's task; nothing when it has none or when the
    // tasks lock is poisoned.
    void wake_scope(std::string_view scope_id) noexcept override;
    // unregister_scope_task; nothing when the tasks lock is poisoned.
    void stop_scope(std::string_view scope_id) noexcept override;
};

// Registers one EngineState (signed out, no tasks, switch lock free, active)
// as a managed state, and as the ScopeWaker that local writes reach.
void register_engine_state(lib::App& app);

// A copy of the identity; none when signed out or the auth lock is poisoned.
std::optional<SyncAuth> clone_sync_auth(EngineState& engine);
// True when no account switch runs and the identity still belongs to
// `account` (nullopt: the signed-out data): work fetched with an identity
// of that account may go on with it.
bool identity_still_for(EngineState& engine, const std::optional<std::string>& account);
// The identity when it belongs to `user_id`; throws "signed_out" or
// "wrong_account" (see the IdentitySlot form).
SyncAuth require_sync_identity(EngineState& engine, std::string_view user_id);

// The body of one scope's task: waits, gates, cycles and reports until its
// wake channel has no sender left or the task is aborted.
boost::asio::awaitable<void> scope_task_loop(ScopeTaskConfig config);

// Waits before the next pass: 30 s x 2^min(idle, 3); after a failure,
// min(2^failures, 300) s.
std::chrono::milliseconds idle_wait(std::uint32_t idle_count);
std::chrono::milliseconds backoff_wait(std::uint32_t failure_count);

// The body of sync_register_workspace. Throws the registration's texts.
void register_workspace_task(lib::App& app, EngineState& engine, const std::string& workspace_id,
                             const std::string& server_workspace_id, const std::optional<std::string>& mode);

// Takes every entry out of the registry, then aborts and awaits each task
// in turn. A poisoned tasks lock stops nothing.
boost::asio::awaitable<void> stop_all_scope_tasks(EngineState& engine);

// Takes every registry entry out, stops its task and waits for it. At exit,
// after nothing can register a scope any more.
void stop_scope_tasks_at_exit(lib::App& app);

}  // namespace zolvet::sync
