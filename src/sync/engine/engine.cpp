#include "sync/engine/engine.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <vector>

#include "core/log.h"
#include "core/runtime.h"
#include "lib/app.h"
#include "sync/engine/scope_task.h"

namespace zolvet::sync {

namespace asio = boost::asio;

// ---- wake channel ----------------------------------------------------------

WakeChannel::WakeChannel(asio::any_io_executor executor) : channel_(std::move(executor), 1) {}

void WakeChannel::send() noexcept {
    // Marked first, so a waiter that finds the channel empty still sees it.
    pending_.store(true);
    // A full buffer already holds a wake-up: this one merges into it.
    channel_.try_send(boost::system::error_code{});
}

void WakeChannel::close() noexcept {
    {
        std::lock_guard<std::mutex> lock(close_mu_);
        closed_ = true;
    }
    // Outside the lock: closing may resume the waiting task on this thread,
    // and that task may come to recover_from_cancelled_receive().
    channel_.close();
}

void WakeChannel::recover_from_cancelled_receive() {
    // Nothing waits on the channel now (sends never wait, the one receive has
    // ended), so the reset completes no operation under the lock.
    std::lock_guard<std::mutex> lock(close_mu_);
    if (!closed_) channel_.reset();
}

asio::awaitable<bool> WakeChannel::receive() {
    auto [ec] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

bool WakeChannel::try_receive() {
    const bool received = channel_.try_receive([](boost::system::error_code) {});
    return take_pending() || received;
}

WakeSender& WakeSender::operator=(WakeSender&& other) noexcept {
    if (this != &other) {
        if (channel_) channel_->close();
        channel_ = std::move(other.channel_);
    }
    return *this;
}

WakeSender::~WakeSender() {
    if (channel_) channel_->close();
}

// ---- task handle -----------------------------------------------------------

struct ScopeTaskHandle::Shared {
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    explicit Shared(asio::any_io_executor ex) : stop(ex, 0), done(ex, 0) {}

    Channel stop;  // closed to abort the task
    Channel done;  // closed when the task has ended
    std::mutex mu;  // guards ended
    std::condition_variable ended_cv;
    bool ended = false;
};

ScopeTaskHandle ScopeTaskHandle::spawn(Runtime& runtime, asio::awaitable<void> body) {
    ScopeTaskHandle handle;
    handle.shared_ = std::make_shared<Shared>(runtime.worker_executor());
    // The task and the `||` that stops it run on the strand the runtime gives
    // every coroutine task: an abort and the body's own completions never run
    // at the same moment on two threads (the operators are not safe against
    // that). No inner co_spawn on a second strand: the exit step's
    // cancellation would then be handed to that strand while the inner task
    // may already be ending, and reach a freed signal.
    runtime.spawn_coroutine(run(handle.shared_, std::move(body)));
    return handle;
}

asio::awaitable<void> ScopeTaskHandle::run(std::shared_ptr<Shared> shared, asio::awaitable<void> body) {
    using namespace asio::experimental::awaitable_operators;
    auto stopped = [](Shared& s) -> asio::awaitable<void> {
        co_await s.stop.async_receive(asio::as_tuple(asio::use_awaitable));
    };
    // `||` waits for the first success: the body's failure must end the
    // task too, so it is logged inside and the body always "succeeds".
    auto guarded = [](asio::awaitable<void> work) -> asio::awaitable<void> {
        try {
            co_await std::move(work);
        } catch (const std::exception& e) {
            log::warn("zolvet::sync::engine", "sync: scope task ended with an error: {}", e.what());
        }
    };
    // Whichever ends first cancels the other: an abort cancels the body's
    // current wait.
    // Named first: GCC 12 mishandles temporaries inside a co_await expression.
    asio::awaitable<void> working = guarded(std::move(body));
    asio::awaitable<void> stopping = stopped(*shared);
    co_await (std::move(working) || std::move(stopping));
    {
        std::lock_guard<std::mutex> lock(shared->mu);
        shared->ended = true;
    }
    shared->ended_cv.notify_all();
    shared->done.close();
}

void ScopeTaskHandle::abort() const {
    if (shared_) shared_->stop.close();
}

asio::awaitable<void> ScopeTaskHandle::join() const {
    if (!shared_) co_return;
    auto shared = shared_;
    co_await shared->done.async_receive(asio::as_tuple(asio::use_awaitable));
}

void ScopeTaskHandle::wait() const {
    if (!shared_) return;
    std::unique_lock<std::mutex> lock(shared_->mu);
    shared_->ended_cv.wait(lock, [&] { return shared_->ended; });
}

bool ScopeTaskHandle::finished() const {
    if (!shared_) return true;
    std::lock_guard<std::mutex> lock(shared_->mu);
    return shared_->ended;
}

// ---- switch lock -----------------------------------------------------------

// ---- engine state ----------------------------------------------------------

void EngineState::wake_scope(std::string_view scope_id) noexcept {
    if (tasks.is_poisoned()) return;
    try {
        auto registry = tasks.lock();
        auto it = registry->find(std::string(scope_id));
        if (it != registry->end()) it->second.wake_sender.send();
    } catch (const Error&) {
        // Poisoned between the check and the lock: no wake-up, as documented.
    }
}

void EngineState::stop_scope(std::string_view scope_id) noexcept {
    if (tasks.is_poisoned()) return;
    try {
        unregister_scope_task(*this, std::string(scope_id));
    } catch (const std::exception&) {
        // Poisoned meanwhile: the task stays, as for a wake-up.
    }
}

void register_engine_state(lib::App& app) {
    auto engine = std::make_shared<EngineState>();
    app.states().manage(engine);
    app.states().manage(std::shared_ptr<ScopeWaker>(engine, engine.get()));
    // The identity alone, for code that only needs the signed-in token.
    app.states().manage(std::shared_ptr<IdentitySlot>(engine, &engine->auth));
}

std::optional<SyncAuth> clone_sync_auth(EngineState& engine) { return clone_sync_auth(engine.auth); }

bool identity_still_for(EngineState& engine, const std::optional<std::string>& account) {
    if (engine.switching.load()) return false;
    auto auth = clone_sync_auth(engine);
    return auth && auth->user_id == account;
}

SyncAuth require_sync_identity(EngineState& engine, std::string_view user_id) {
    return require_sync_identity(engine.auth, user_id);
}

void stop_scope_tasks_at_exit(lib::App& app) {
    auto engine = app.state<EngineState>();
    if (!engine) return;
    std::vector<ScopeTask> stopping;
    {
        auto registry = engine->tasks.lock_ignoring_poison();
        for (auto& [scope, task] : *registry) stopping.push_back(std::move(task));
        registry->clear();
    }
    for (auto& task : stopping) {
        task.wake_sender.request_stop();
        task.wake_sender.send();
        task.handle.abort();
    }
    for (auto& task : stopping) task.handle.wait();
}

}  // namespace zolvet::sync
