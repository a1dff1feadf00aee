// The task of one registered scope: when it syncs (timer, wake-ups, back-off),
// whether it may (active flag, identity), and what it tells the interface.
// Also the registration and control commands that start, wake and stop it.
#include "sync/engine/scope_task.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <limits>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/log.h"
#include "core/runtime.h"
#include "lib/app.h"
#include "lib/dispatcher.h"
#include "sync/db/sqlite.h"
#include "sync/db/sync_db.h"
#include "sync/engine/cloud_target.h"
#include "sync/engine/push_drain.h"
#include "sync/engine/local_db.h"
#include "sync/engine/sync_status.h"
#include "sync/workspace/snapshot.h"

namespace zolvet::sync {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Marks a vault scope; the rest of the scope text is the owning user's id, so "vault:u1" belongs
// to user "u1". The prefix test and the owner check in scope_task_loop both take its length from
// here.
constexpr std::string_view kVaultPrefix = "vault:";
constexpr std::string_view kNotVaultScope = "a 'vault:' scope belongs to sync_register_vault";
constexpr std::string_view kVaultScopeRequired = "vault sync scope must start with 'vault:'";
constexpr std::string_view kNotRegistered = "workspace not registered with the sync engine";

bool has_vault_prefix(std::string_view scope) { return scope.substr(0, kVaultPrefix.size()) == kVaultPrefix; }

// The real-time clock behind scope_task_loop. It keeps no data of its own, because each call
// builds its timer on the executor of the awaiting coroutine.
class SteadyScopeClock final : public ScopeClock {
public:
    asio::awaitable<Woken> wait_or_wake(std::chrono::milliseconds wait, WakeChannel& wake) override {
        using namespace asio::experimental::awaitable_operators;
        if (wake.try_receive()) co_return Woken::Wake;  // one already sent, buffered or refused
        asio::steady_timer timer(co_await asio::this_coro::executor, wait);
        // Named first: GCC 12 mishandles temporaries inside a co_await expression.
        auto timing = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        auto receiving = wake.receive();
        // The first side to finish wins and the other is cancelled. The timer side completes with
        // a tuple instead of throwing, so a cancelled timer can also look like a finished one;
        // callers therefore test stop_requested() as well as the result.
        auto outcome = co_await (std::move(timing) || std::move(receiving));
        // The timer won and the receive was cancelled. A wake that came in during that moment is
        // looked for here and answered as Wake, so it is not mistaken for a plain timeout.
        if (outcome.index() == 0) {
            wake.recover_from_cancelled_receive();
            co_return wake.take_pending() ? Woken::Wake : Woken::Timer;
        }
        // A false value from the receive means the channel is closed, which ends the task's loop.
        co_return std::get<1>(outcome) ? Woken::Wake : Woken::Closed;
    }
    asio::awaitable<void> sleep(std::chrono::milliseconds wait) override {
        asio::steady_timer timer(co_await asio::this_coro::executor, wait);
        // Unlike the wait above, this one throws when cancelled, so an abort during the debounce
        // leaves scope_task_loop through the exception.
        co_await timer.async_wait(asio::use_awaitable);
    }
};

// The scope's queued rows; 0 when the database cannot say.
asio::awaitable<std::int64_t> pending_of(lib::App& app, const std::string& scope) {
    // The lambda holds references to the coroutine's parameters, which stay valid because the
    // coroutine is suspended until the blocking work is done. Errors inside the query give 0 here;
    // a failure of the blocking call itself gives 0 in the handler below.
    auto work = [&app, &scope]() -> std::int64_t {
        try {
            return with_sync_conn(app, [&](Connection& conn) { return count_pending(conn, scope); });
        } catch (const std::exception&) {
            return 0;
        }
    };
    asio::awaitable<std::int64_t> counting = app.runtime().blocking("sync pending count", std::move(work));
    try {
        co_return co_await std::move(counting);
    } catch (const std::exception&) {
        co_return 0;
    }
}

// Counts the queued rows first and emits afterwards, so each status carries a count read just
// before it. A count that failed shows as 0 and does not hold the status back.
asio::awaitable<void> report(lib::App& app, const std::string& scope, std::string_view state,
                             std::optional<std::string> last_error = std::nullopt) {
    std::int64_t pending = co_await pending_of(app, scope);
    emit_sync_status(app, scope, state, pending, last_error);
}

// An upsert, so the table keeps one row per key and a repeated write replaces the value.
void vault_device_set(Connection& conn, std::string_view key, std::string_view value) {
    conn.execute(
        "INSERT INTO vault_device (key, value) VALUES (?1, ?2)\n"
        "         ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        key, value);
}

// The vault scope's transport record; failures are ignored.
asio::awaitable<void> record_vault_outcome(lib::App& app, const std::optional<std::string>& account,
                                           const std::optional<std::string>& error) {
    auto work = [&app, &account, &error] {
        try {
            with_sync_conn_for_target(app, account.value_or(std::string(kLocalTarget)), [&](Connection& conn) {
                // A failure writes only the error text and leaves last_synced_at at the last
                // success. A success deletes the error row and stores the time, so an error row
                // present means the latest recorded outcome was a failure.
                if (error) {
                    vault_device_set(conn, "last_transport_error", *error);
                    return;
                }
                conn.execute("DELETE FROM vault_device WHERE key = ?1", "last_transport_error");
                // A clock set before the epoch would give a negative time; it is stored as 0.
                vault_device_set(conn, "last_synced_at", std::to_string(std::max<std::int64_t>(now_ms(), 0)));
            });
        } catch (const std::exception& e) {
            log::warn("zolvet::sync::engine", "sync: vault transport record not written: {}", e.what());
        }
    };
    asio::awaitable<void> writing = app.runtime().blocking("sync vault record", std::move(work));
    try {
        co_await std::move(writing);
    } catch (const std::exception&) {
    }
}

// Reads the uid from the given account's database, or from the local target when there is no
// account. A missing preference and a failed read both give an empty string, so the caller cannot
// tell them apart.
asio::awaitable<std::string> cloud_workspace_uid_of(lib::App& app, const std::string& scope,
                                                   const std::optional<std::string>& account) {
    auto work = [&app, &scope, &account]() -> std::string {
        try {
            return with_sync_conn_for_target(app, account.value_or(std::string(kLocalTarget)), [&](Connection& conn) {
                return read_device_pref(conn, scope, "cloud_workspace_uid").value_or(std::string());
            });
        } catch (const std::exception&) {
            return {};
        }
    };
    asio::awaitable<std::string> reading = app.runtime().blocking("sync scope pref", std::move(work));
    try {
        co_return co_await std::move(reading);
    } catch (const std::exception&) {
        co_return std::string();
    }
}

// The order decides: a team id wins over the personal flag, that over the vault flag, and
// everything else is a workspace. Only the workspace case reads the database, for its cloud uid.
asio::awaitable<CloudTarget> target_for(const ScopeTaskConfig& config, SyncAuth auth,
                                        const std::optional<std::string>& account) {
    if (config.team_id) co_return team_cloud_target(std::move(auth), *config.team_id);
    if (config.is_personal) co_return personal_cloud_target(std::move(auth));
    if (config.is_vault) co_return vault_cloud_target(std::move(auth));
    std::string uid = co_await cloud_workspace_uid_of(*config.app, config.scope, account);
    co_return workspace_cloud_target(std::move(auth), config.server_workspace_id, std::move(uid));
}

// The account of the open database ("_local" for the signed-out data), read
// where a switch holding the database may keep it waiting; none when no
// database is open or its lock is poisoned.
asio::awaitable<std::optional<std::string>> open_account_of(lib::App& app) {
    auto work = [&app]() -> std::optional<std::string> {
        try {
            if (auto current = current_sync_target(sync_db_of(app))) return target_text(*current);
        } catch (const std::exception&) {
        }
        return std::nullopt;
    };
    asio::awaitable<std::optional<std::string>> reading = app.runtime().blocking("sync open account", std::move(work));
    co_return co_await std::move(reading);
}

// Empties the channel without waiting, so that a burst of wakes leads to one cycle instead of one
// cycle per wake.
void drain(WakeChannel& wake) {
    while (wake.try_receive()) {
    }
}

std::shared_ptr<EngineState> engine_of(lib::App& app) {
    auto engine = app.state<EngineState>();
    if (!engine) throw Error("sync engine state not registered");
    return engine;
}

}  // namespace

std::shared_ptr<ScopeClock> steady_scope_clock() { return std::make_shared<SteadyScopeClock>(); }

// The wait doubles with each idle round and stops growing at three: 0 gives 30 s, 1 gives 60 s, 2
// gives 120 s, 3 and above give 240 s. The cap also keeps the shift small for large counts.
std::chrono::milliseconds idle_wait(std::uint32_t idle_count) {
    return std::chrono::milliseconds(30'000) * (1 << std::min<std::uint32_t>(idle_count, 3));
}

// Powers of two in seconds, at most 300: 1 gives 2 s, 2 gives 4 s, 8 gives 256 s, 9 and above give
// 300 s. The early return also keeps a large count from shifting past the width of the integer.
std::chrono::milliseconds backoff_wait(std::uint32_t failure_count) {
    if (failure_count >= 9) return 300s;  // 2^9 already passes the cap
    return std::chrono::seconds(std::min<std::int64_t>(std::int64_t{1} << failure_count, 300));
}

// Runs one scope until it is stopped: wait, check that it may sync, run a cycle, report, and
// choose the next wait. The config is taken by value so that it lives in the coroutine's frame;
// the app and wake references below depend on that. Both pointers must be set before the coroutine
// starts, which register_scope does.
asio::awaitable<void> scope_task_loop(ScopeTaskConfig config) {
    lib::App& app = *config.app;
    auto engine = engine_of(app);
    auto clock = engine->clock;
    WakeChannel& wake = *config.wake_receiver;
    const auto debounce = config.is_team ? 250ms : 800ms;
    std::uint32_t failures = 0;
    std::uint32_t idle = 0;
    // Makes the first pass wait 0 ms, so a newly registered scope does not sit out the 30 s idle
    // wait first.
    bool run_now = true;

    for (;;) {
        auto wait = run_now ? 0ms : idle_wait(idle);
        run_now = false;
        auto woken = co_await clock->wait_or_wake(wait, wake);
        // The stop mark is tested whatever the wait returned, because an abort may surface as an
        // ordinary timeout.
        if (woken == ScopeClock::Woken::Closed || wake.stop_requested()) co_return;
        // A wake skips the active check, which guards timer passes only; a requested pull
        // therefore runs even while the engine is inactive.
        if (woken == ScopeClock::Woken::Wake) {
            idle = 0;
            // Sleeping before draining lets the wakes of one burst gather and be dropped together.
            // A wake sent after the drain stays in the channel and starts another pass.
            co_await clock->sleep(debounce);
            drain(wake);
        } else if (!engine->active.load()) {
            // Paused rounds count as idle, so the status repeats at growing intervals up to 240 s.
            // The guard stops the counter at its maximum instead of letting it wrap to 0 and
            // shorten the wait.
            if (idle < std::numeric_limits<std::uint32_t>::max()) ++idle;
            co_await report(app, config.scope, scope_state::kPaused);
            continue;
        }

        // The cycle works on its own copy of the identity, so a later change in the engine state
        // does not alter a cycle under way.
        auto auth = clone_sync_auth(*engine);
        bool allowed = auth.has_value();
        if (allowed && config.is_vault) {
            // A vault may be synced only by its owner: the scope without the prefix must equal the
            // signed-in user id. With "vault:u1" and user "u2" the scope reports that sign-in is
            // required and no cycle runs.
            std::string_view owner = std::string_view(config.scope).substr(kVaultPrefix.size());
            allowed = auth->user_id && *auth->user_id == owner;
        }
        if (!allowed) {
            co_await report(app, config.scope, scope_state::kAuthRequired);
            continue;
        }
        // An account switch is under way: the identity may still be the old
        // account's while the database is already the new one's. The switch
        // wakes this task once its new identity is in place.
        if (engine->switching.load()) continue;

        // Every database step of the cycle goes to the database open now, or
        // fails: a switch that overtakes the cycle never receives its rows.
        // (No database open: the cycle's first step reports it.)
        std::optional<std::string> account = co_await open_account_of(app);
        CloudTarget target = co_await target_for(config, std::move(*auth), account);
        target.db_account = account;
        const VaultScope vault = config.is_vault ? VaultScope::Yes : VaultScope::No;
        std::optional<TargetError> failure;
        bool progress = false;
        try {
            // run_cycle, when set, takes the place of the built-in cycle. Making the awaitable
            // runs nothing yet; the work starts at the co_await, inside this try block.
            asio::awaitable<bool> cycling = engine->run_cycle ? engine->run_cycle(app, config.scope, target, vault)
                                                              : cycle(app, config.scope, target, vault);
            progress = co_await std::move(cycling);
        } catch (const TargetError& e) {
            failure = e;
        } catch (const boost::system::system_error&) {
            // This handler has to stand before the one for std::exception, its base class;
            // otherwise an abort would be recorded as a failure and followed by a back-off.
            throw;  // aborted: the task ends without a final state
        } catch (const std::exception& e) {
            // Errors that are not a TargetError are wrapped as one with a local database prefix,
            // so the status and back-off below handle them like the target's own failures.
            failure = TargetError::server(std::string(kLocalDbPrefix) + e.what());
        }

        if (config.is_vault) {
            std::optional<std::string> text;
            if (failure) text = failure->text();
            // Written before the status is emitted and to the account the cycle was pinned to, for
            // success and failure alike.
            co_await record_vault_outcome(app, account, text);
        }

        if (!failure) {
            failures = 0;
            // Progress brings the next timer pass back to 30 s. Quiet cycles in a row stretch it
            // to 60, 120 and then 240 s.
            if (progress) {
                idle = 0;
            } else if (idle < std::numeric_limits<std::uint32_t>::max()) {
                ++idle;
            }
            co_await report(app, config.scope, scope_state::kIdle);
            continue;
        }

        // Counted before the wait is computed, so the first failure backs off 2 s and the second 4
        // s. Only a cycle without failure sets the count back to 0.
        if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
        idle = 0;
        // An authorisation failure has a state of its own and is reported without text; the other
        // kinds are shown as offline together with their message.
        if (failure->kind() == TargetError::Kind::Auth) {
            co_await report(app, config.scope, scope_state::kAuthError);
        } else {
            co_await report(app, config.scope, scope_state::kOffline, failure->text());
        }
        auto backed = co_await clock->wait_or_wake(backoff_wait(failures), wake);
        if (backed == ScopeClock::Woken::Closed || wake.stop_requested()) co_return;
        // A wake cuts the back-off short: the remaining wakes are dropped and the next pass starts
        // with a wait of 0 ms. The failure count stays, so another failure waits longer.
        if (backed == ScopeClock::Woken::Wake) {
            drain(wake);
            run_now = true;
        }
    }
}

namespace {

// Steps 2 to 6 of every registration: first registration wins; the lookup,
// spawn and insert happen under one hold of the tasks lock.
void register_scope(lib::App& app, EngineState& engine, ScopeTaskConfig config) {
    auto registry = engine.tasks.lock();
    if (registry->count(config.scope)) return;
    auto channel = std::make_shared<WakeChannel>(app.runtime().worker_executor());
    config.app = &app;
    // The task receives on the same channel that the registry entry's sender writes to, so it must
    // be set before the spawn.
    config.wake_receiver = channel;
    // Copied because the config is moved into the coroutine on the next line, while the registry
    // still needs the key.
    std::string scope = config.scope;
    auto handle = ScopeTaskHandle::spawn(app.runtime(), scope_task_loop(std::move(config)));
    registry->emplace(std::move(scope), ScopeTask{WakeSender(channel), std::move(handle)});
}

// Keeps vault scopes out of the other registrations. They would leave is_vault unset, and the loop
// would then skip its owner check.
void refuse_vault_prefix(std::string_view scope) {
    if (has_vault_prefix(scope)) throw Error(std::string(kNotVaultScope));
}

Json sync_register_workspace(lib::Invocation& in) {
    auto workspace_id = in.arg<std::string>("workspaceId");
    auto server_workspace_id = in.arg<std::string>("serverWorkspaceId");
    auto mode = in.opt<std::string>("mode");
    register_workspace_task(in.app(), *engine_of(in.app()), workspace_id, server_workspace_id, mode);
    return nullptr;
}

Json sync_register_personal(lib::Invocation& in) {
    ScopeTaskConfig config;
    config.scope = in.arg<std::string>("scopeId");
    refuse_vault_prefix(config.scope);
    config.is_personal = true;
    register_scope(in.app(), *engine_of(in.app()), std::move(config));
    return nullptr;
}

Json sync_register_team(lib::Invocation& in) {
    ScopeTaskConfig config;
    config.scope = in.arg<std::string>("scopeId");
    auto team_id = in.arg<std::string>("teamId");
    refuse_vault_prefix(config.scope);
    // The id makes target_for choose the team target, while is_team only shortens the debounce to
    // 250 ms.
    config.team_id = std::move(team_id);
    config.is_team = true;
    register_scope(in.app(), *engine_of(in.app()), std::move(config));
    return nullptr;
}

Json sync_register_vault(lib::Invocation& in) {
    ScopeTaskConfig config;
    config.scope = in.arg<std::string>("scopeId");
    if (!has_vault_prefix(config.scope)) throw Error(std::string(kVaultScopeRequired));
    config.is_vault = true;
    register_scope(in.app(), *engine_of(in.app()), std::move(config));
    return nullptr;
}

// Only posts a wake and returns; the cycle runs later on the scope's own task, and its result
// arrives as a status, not as this command's answer.
Json sync_pull_now(lib::Invocation& in) {
    auto scope = in.arg<std::string>("workspaceId");
    auto engine = engine_of(in.app());
    bool found = false;
    {
        // Thrown only after the release: an error inside the hold poisons it.
        auto registry = engine->tasks.lock();
        auto it = registry->find(scope);
        if (it != registry->end()) {
            it->second.wake_sender.send();
            found = true;
        }
    }
    if (!found) throw Error(std::string(kNotRegistered));
    return nullptr;
}

Json sync_set_active(lib::Invocation& in) {
    bool active = in.arg<bool>("active");
    auto engine = engine_of(in.app());
    // Deactivating stops no task and interrupts no cycle; each task sees the flag at its next
    // timer pass. Activating wakes them all, so they need not sit out a long idle wait.
    engine->active.store(active);
    if (active) wake_all_scope_tasks(*engine);
    return nullptr;
}

Json sync_unregister_workspace(lib::Invocation& in) {
    auto scope = in.arg<std::string>("workspaceId");
    unregister_scope_task(*engine_of(in.app()), scope);
    return nullptr;
}

}  // namespace

void register_workspace_task(lib::App& app, EngineState& engine, const std::string& workspace_id,
                             const std::string& server_workspace_id, const std::optional<std::string>& mode) {
    refuse_vault_prefix(workspace_id);
    ScopeTaskConfig config;
    config.scope = workspace_id;
    config.server_workspace_id = server_workspace_id;
    // Sets the short debounce only. No team id is stored, so a workspace in "team" mode still
    // syncs against the workspace target. Other modes, or none, give the 800 ms debounce.
    config.is_team = mode && *mode == "team";
    register_scope(app, engine, std::move(config));
}

// Takes the entry out under the lock and signals the task after the release. An unknown scope is
// ignored. It does not wait for the task to end, unlike stop_all_scope_tasks.
void unregister_scope_task(EngineState& engine, const std::string& scope) {
    std::optional<ScopeTask> removed;
    {
        auto registry = engine.tasks.lock();
        auto it = registry->find(scope);
        if (it == registry->end()) return;
        removed.emplace(std::move(it->second));
        registry->erase(it);
    }
    // The mark comes before the wake, so a task roused by the wake already finds it and leaves
    // instead of starting a cycle.
    removed->wake_sender.request_stop();
    removed->wake_sender.send();
    removed->handle.abort();
}  // the sender drops with `removed`

// Must not throw, so a poisoned registry is tested first and a lock that fails after that test is
// caught; in both cases nobody is woken.
void wake_all_scope_tasks(EngineState& engine) noexcept {
    if (engine.tasks.is_poisoned()) return;
    try {
        auto registry = engine.tasks.lock();
        for (auto& [scope, task] : *registry) task.wake_sender.send();
    } catch (const Error&) {
        // Poisoned meanwhile: nobody is woken.
    }
}

// Moves all tasks out and empties the registry in one hold, then stops them after the release, so
// the lock is not held across a co_await. A poisoned registry ends the call with no task stopped.
asio::awaitable<void> stop_all_scope_tasks(EngineState& engine) {
    std::vector<ScopeTask> stopping;
    if (engine.tasks.is_poisoned()) co_return;
    try {
        auto registry = engine.tasks.lock();
        for (auto& [scope, task] : *registry) stopping.push_back(std::move(task));
        registry->clear();
    } catch (const Error&) {
        co_return;
    }
    for (auto& task : stopping) {
        // The abort cancels the wait the task is in; a task whose wait took
        // that for a timer ends on the mark instead of waiting again.
        task.wake_sender.request_stop();
        task.wake_sender.send();  // a task whose wait missed the abort ends at once
        task.handle.abort();
        // Waits for each task to finish before the next is signalled, so when this coroutine
        // completes, all the tasks it took out have ended.
        co_await task.handle.join();
    }
}

// The handlers are local to this source file, so these bindings are how outside callers reach
// them; the strings are the names those callers use.
void register_scope_commands(lib::CommandRegistry& commands) {
    commands.bind("sync_register_workspace", &sync_register_workspace);
    commands.bind("sync_register_personal", &sync_register_personal);
    commands.bind("sync_register_team", &sync_register_team);
    commands.bind("sync_register_vault", &sync_register_vault);
    commands.bind("sync_pull_now", &sync_pull_now);
    commands.bind("sync_set_active", &sync_set_active);
    commands.bind("sync_unregister_workspace", &sync_unregister_workspace);
}

}  // namespace zolvet::sync
