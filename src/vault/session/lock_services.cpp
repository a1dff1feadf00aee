/*
 * Ends an unlocked session by itself, along two roads: a coroutine that wakes every
 * kIdleCheckPeriod, and a signal source whose callback goes through the registry's gate to its
 * handler. Both roads meet in forget_vault_key, called under the session lock through
 * with_vault_state. The log line and the event follow once that call has returned, and they are
 * left out when nothing was unlocked. start_vault_lock_services wires everything to the app, whose
 * reference the coroutine and both lambdas keep, so the app must outlive them.
 */
#include "vault/session/lock_services.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.h"
#include "core/log.h"
#include "lib/app.h"
#include "sync/db/sync_db.h"
#include "vault/crypto/device_scope.h"
#include "vault/session/meta.h"
#include "vault/session/settings.h"

namespace zolvet::vault {
namespace asio = boost::asio;
namespace {

constexpr const char* kTarget = "zolvet::vault";
constexpr const char* kPlatformTarget = "zolvet::vault_lock_platform";

void emit_locked(lib::App& app, std::string_view reason) {
    try {
        app.emit(kVaultLockedEvent, Json{{"reason", reason}});
    } catch (const std::exception&) {
        // The lock happened; a lost event changes nothing.
    }
}

}  // namespace

// The boundary counts as idle: with a timeout of 300 s and activity at 1000 s, a check at 1299 s
// leaves the vault open and one at 1300 s locks it. A session without a timeout is left alone.
bool lock_if_idle(VaultState& state) {
    try {
        return with_vault_state(state, [](VaultSession& session) {
            if (!session.unlocked() || !session.lock_timeout) return false;
            auto now = session.clock.monotonic();
            // The stamp may be equal to or ahead of this reading; elapsed is then zero instead of
            // a negative span.
            auto elapsed = now > session.last_activity ? now - session.last_activity
                                                       : std::chrono::steady_clock::duration::zero();
            if (elapsed < *session.lock_timeout) return false;
            forget_vault_key(session);
            return true;
        });
    } catch (const Error&) {
        return false;  // poisoned: the next tick tries again
    }
}

void auto_lock_if_idle(lib::App& app) {
    auto state = app.states().find<VaultState>();
    if (!state || !lock_if_idle(*state)) return;
    log::info(kTarget, "vault: auto-locked after idle timeout");
    emit_locked(app, "idle");
}

void lock_vault_now(lib::App& app, std::string_view reason) {
    auto state = app.states().find<VaultState>();
    if (!state) return;
    bool was_unlocked = false;
    try {
        // The state is read before the key is forgotten, since afterwards it could no longer tell
        // whether this call did the locking. Forgetting runs on a locked session too, but then no
        // event follows.
        was_unlocked = with_vault_state(*state, [](VaultSession& session) {
            bool unlocked = session.unlocked();
            forget_vault_key(session);
            return unlocked;
        });
    } catch (const Error& e) {
        log::warn(kTarget, "vault: {} lock skipped: {}", reason, e.what());
        return;
    }
    if (!was_unlocked) return;
    log::info(kTarget, "vault: locked on {}", reason);
    emit_locked(app, reason);
}

LockTriggers read_lock_triggers(sync::SyncDb& db) {
    try {
        return sync::with_sync_conn(db, [](sync::Connection& conn) {
            std::optional<VaultMetaRow> row = load_vault_meta(conn, vault_core::device_vault_scope_id(conn));
            // A device without a row is no error: it gets the default settings, not the both-true
            // fallback of the catch below.
            VaultSettings settings = row ? settings_from_meta_row(*row) : default_vault_settings();
            return LockTriggers{settings.lock_on_suspend, settings.lock_on_screen_lock};
        });
    } catch (const std::exception& e) {
        log::warn(kTarget, "vault: lock triggers unreadable, both signals lock: {}", e.what());
        return LockTriggers{};
    }
}

// ---- signal registry --------------------------------------------------------

bool LockSignalRegistry::install(Handler handler, Gate gate) {
    std::lock_guard<std::mutex> lock(mu_);
    // The stored handler alone marks the registry as set. An empty gate is accepted, and dispatch
    // then treats both triggers as on.
    if (handler_) {
        log::warn(kPlatformTarget, "vault_lock_platform: install called twice; keeping the first registration");
        return false;
    }
    handler_ = std::move(handler);
    gate_ = std::move(gate);
    return true;
}

// Copies the pair under mu_ and calls it after release, so a slow gate or handler does not hold up
// install, and one that calls back into the registry does not deadlock on this non-recursive
// mutex.
void LockSignalRegistry::dispatch(platform::LockSignal signal) const noexcept {
    Handler handler;
    Gate gate;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!handler_) return;
        handler = handler_;
        gate = gate_;
    }
    try {
        // The gate is asked for each signal, so a changed setting counts from the next signal
        // without a new install.
        LockTriggers triggers = gate ? gate() : LockTriggers{};
        bool allowed = signal == platform::LockSignal::Suspend ? triggers.on_suspend : triggers.on_screen_lock;
        if (allowed) handler(signal);
    } catch (...) {
        // A throwing gate ends up here as well, before the handler has run.
        log::warn(kPlatformTarget, "vault_lock_platform: {} handler panicked; vault may still be unlocked",
                  platform::lock_signal_text(signal));
    }
}

// ---- owner ------------------------------------------------------------------

struct VaultLockServices::Ticker {
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    // Capacity zero is enough because nothing is sent: closing the channel is the message. A
    // receive that is waiting completes with an error, and one started later completes at once, so
    // a stop between two waits is not lost. The concurrent kind allows the close to come from
    // another thread.
    explicit Ticker(asio::any_io_executor ex) : stop(ex, 0) {}
    Channel stop;  // closed to end the ticker
};

namespace {

asio::awaitable<void> run_ticker(lib::App& app, std::shared_ptr<VaultLockServices::Ticker> ticker);

}  // namespace

VaultLockServices::VaultLockServices() = default;
VaultLockServices::~VaultLockServices() { stop(); }

// stop() leaves ticker_ set, so a start after a stop does nothing. The coroutine gets its own
// share of the ticker, which keeps the channel alive even if this object goes first.
void VaultLockServices::start_auto_lock(lib::App& app) {
    if (ticker_) return;
    ticker_ = std::make_shared<Ticker>(app.runtime().worker_executor());
    app.runtime().spawn_coroutine(run_ticker(app, ticker_));
}

void VaultLockServices::install_lock_signal_handlers(LockSignalRegistry::Handler handler,
                                                     LockSignalRegistry::Gate gate) {
    // The pair is stored before the source starts, so the first signal already finds its handler.
    // The source's callback holds this, which is why the destructor stops it while registry_ still
    // exists.
    if (!registry_.install(std::move(handler), std::move(gate))) return;
    source_ = platform::start_lock_signal_source([this](platform::LockSignal signal) { registry_.dispatch(signal); });
}

void VaultLockServices::stop() {
    if (ticker_) ticker_->stop.close();
    if (source_) source_->stop();
}

namespace {

asio::awaitable<void> run_ticker(lib::App& app, std::shared_ptr<VaultLockServices::Ticker> ticker) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        asio::steady_timer timer(executor, kIdleCheckPeriod);
        auto waited = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        auto stopped = ticker->stop.async_receive(asio::as_tuple(asio::use_awaitable));
        // Both operands return their error codes as values instead of throwing, so whichever
        // completes first wins and the other is cancelled. Index 0 is the timer, index 1 the
        // closed channel.
        auto first = co_await (std::move(waited) || std::move(stopped));
        if (first.index() == 1) co_return;
        auto_lock_if_idle(app);
    }
}

}  // namespace

void start_vault_lock_services(lib::App& app) {
    auto services = std::make_shared<VaultLockServices>();
    // When a state is already managed, the new object is dropped and the existing one used. Its
    // ticker guard and registry then turn the repeated start into a no-op with a warning.
    if (!app.states().manage(services)) services = app.states().find<VaultLockServices>();
    services->start_auto_lock(app);
    services->install_lock_signal_handlers(
        [&app](platform::LockSignal signal) { lock_vault_now(app, platform::lock_signal_text(signal)); },
        [&app] { return read_lock_triggers(sync::sync_db_of(app)); });
}

void stop_vault_lock_services(lib::App& app) {
    if (auto services = app.states().find<VaultLockServices>()) services->stop();
}

}  // namespace zolvet::vault
