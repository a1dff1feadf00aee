/*
 * Stores or clears the signed-in identity and, when the wanted account is not the one whose
 * database is open, moves the engine to that account's database first. Under the switch lock, a
 * call works out the target account; on a mismatch it locks the vault, stops the scope tasks and
 * switches the database on the blocking pool. Only then is the identity written and are the tasks
 * woken. A failed switch empties the identity and raises switch_failed, which lasts until a call
 * that names its user succeeds. The hand-off path shares the vault lock and the task stop, but
 * checkpoints the database and leaves the identity alone.
 */
#include "sync/engine/set_auth.h"

#include "core/error.h"
#include "core/log.h"
#include "core/runtime.h"
#include "lib/app.h"
#include "lib/dispatcher.h"
#include "sync/db/paths.h"
#include "sync/db/switch.h"
#include "sync/engine/engine.h"
#include "sync/engine/scope_task.h"

namespace zolvet::sync {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLog = "zolvet::sync::engine";

bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

// Without registered hooks this yields a shared do-nothing object, so callers need no null check.
// The reference outlives the local pointer and so relies on the app keeping the registered state.
AccountSwitchHooks& hooks_of(lib::App& app) {
    static AccountSwitchHooks none;
    auto hooks = app.state<AccountSwitchHooks>();
    return hooks ? *hooks : none;
}

std::shared_ptr<EngineState> engine_of(lib::App& app) {
    auto engine = app.state<EngineState>();
    if (!engine) throw Error("sync engine state not registered");
    return engine;
}

// A failure to lock is logged under the caller's prefix and swallowed, so neither an account
// switch nor a hand-off stops because of it.
asio::awaitable<void> lock_vault_before(lib::App& app, std::string_view warning) {
    asio::awaitable<void> locking = hooks_of(app).lock_vault(app);
    try {
        co_await std::move(locking);
    } catch (const std::exception& e) {
        log::warn(kLog, "{}{}", warning, e.what());
    }
}

// Steps 7.3 to 7.7: the database of `target` becomes the open one.
asio::awaitable<void> switch_database(lib::App& app, const SyncTarget& target) {
    const auto& data_dir = app.paths().data_dir;
    if (data_dir.empty()) throw Error("app data dir unavailable: no local data folder is known");
    auto path = account_db_path(data_dir, target);
    SyncDb& db = sync_db_of(app);
    // The lambda refers to locals of this coroutine and to the caller's target; they stay alive
    // because the coroutine is suspended on the await until the work is done.
    auto work = [&db, &target, &path] { return switch_sync_db(db, target, path); };
    asio::awaitable<bool> switching = app.runtime().blocking("sync_set_auth", std::move(work));
    const bool locked = co_await std::move(switching);
    // The new database is already open here, so a failure to write the hint file must not count as
    // a failed switch.
    try {
        write_device_json(data_dir, target);
    } catch (const std::exception& e) {
        log::warn(kLog, "sync: write device.json failed (continuing \u2014 it is a hint, not a source of truth): {}",
                  e.what());
    }
    Json payload = Json::object();
    payload["accountId"] = target_text(target);
    app.emit(kDbSwitchedEvent, payload);
    if (locked) {
        // As at start-up: the interface asks for the passphrase.
        try {
            app.emit("sync:locked", Json::object());
        } catch (const std::exception& e) {
            log::debug(kLog, "sync: could not emit sync:locked: {}", e.what());
        }
    }
    try {
        hooks_of(app).db_switched(app, target);
    } catch (const std::exception& e) {
        log::warn(kLog, "sync: db-switched listener failed: {}", e.what());
    }
}

asio::awaitable<Json> sync_set_auth(lib::Invocation& in) {
    auto token = in.opt<std::string>("token");
    auto base_url = in.opt<std::string>("baseUrl");
    auto client_id = in.opt<std::string>("clientId");
    auto user_id = in.opt<std::string>("userId");
    const bool signed_in = present(token);
    lib::App& app = in.app();
    auto engine = engine_of(app);

    // Held across every await below, so a second call cannot read the previous identity or the
    // open account while a switch is halfway.
    AsyncLock::Guard guard = co_await engine->switch_lock.lock();

    std::optional<std::string> previous_user;
    // A poisoned identity lock reads as no previous user here, which lets the choice fall through
    // to the open database's account; the poisoning itself is reported before the identity is
    // stored.
    if (auto previous = clone_sync_auth(*engine)) previous_user = previous->user_id;

    SyncTarget open_account;
    try {
        if (auto open = current_sync_target(sync_db_of(app))) open_account = *open;
    } catch (const std::exception&) {
        // Counts as the signed-out account here; the second reading reports it.
    }

    // After a failed switch the open database may belong to another account
    // than the one signing in: a call that does not name its account must
    // not adopt it, so it stays signed out until a call names one.
    const bool unnamed_after_failure = signed_in && !present(user_id) && engine->switch_failed.load();
    if (unnamed_after_failure) {
        engine->auth.set(std::nullopt);
        wake_all_scope_tasks(*engine);
        co_return nullptr;
    }

    SyncTarget target = resolve_sync_target(signed_in, user_id, previous_user, open_account);

    std::optional<SyncTarget> current = current_sync_target(sync_db_of(app));
    // Cleared once the identity matches the open database again, whatever
    // way this call ends.
    struct ClearOnExit {
        std::atomic<bool>* flag = nullptr;
        ~ClearOnExit() {
            if (flag) flag->store(false);
        }
    } switch_mark;
    // Two levels of optional are at work: an empty outer one means no target could be read and
    // forces a switch, while an inner none is the signed-out account and compares equal to a
    // signed-out target.
    if (!current || *current != target) {
        engine->switching.store(true);
        switch_mark.flag = &engine->switching;
        try {
            co_await lock_vault_before(app, "sync: vault_lock before switch failed (continuing): ");
            co_await stop_all_scope_tasks(*engine);
            co_await switch_database(app, target);
        } catch (const std::exception&) {
            // Nothing may go on syncing with an identity that does not match
            // the database left open.
            engine->switch_failed.store(true);
            try {
                engine->auth.set(std::nullopt);
            } catch (const std::exception&) {
            }
            // Rethrown so that the caller learns of the failure; a second error while clearing the
            // identity is dropped so that it cannot replace the first.
            throw;
        }
    }

    if (engine->auth.raw().is_poisoned()) throw Error("auth lock poisoned");
    try {
        // A token without baseUrl or clientId cannot form an identity, so the slot is emptied even
        // though the database may just have been switched. The stored user id is the resolved
        // target, not the raw argument, so a later call without userId can still find it.
        if (signed_in && base_url && client_id) {
            engine->auth.set(SyncAuth{*base_url, *client_id, *token, target});
        } else {
            engine->auth.set(std::nullopt);
        }
    } catch (const Error&) {
        throw Error("auth lock poisoned");
    }
    if (present(user_id)) engine->switch_failed.store(false);
    // Lowered before the tasks are woken; the guard above would do so only on return, after the
    // wake-up.
    engine->switching.store(false);

    // Runs for any call without a token, an empty one included, whether or not the database
    // changed.
    if (!signed_in) {
        try {
            hooks_of(app).close_all_tunnels(app);
        } catch (const std::exception& e) {
            log::warn(kLog, "sync: closing tunnels on sign-out failed: {}", e.what());
        }
    }
    wake_all_scope_tasks(*engine);
    co_return nullptr;
}

}  // namespace

// With signed_in true, userId "", previous user "u1" and open account "u2", the empty text is
// skipped and the result is "u1". With signed_in false the result is none, even if a userId was
// sent.
SyncTarget resolve_sync_target(bool signed_in, const std::optional<std::string>& user_id,
                               const std::optional<std::string>& previous_user_id, const SyncTarget& open_account) {
    if (!signed_in) return std::nullopt;
    if (present(user_id)) return user_id;
    if (present(previous_user_id)) return previous_user_id;
    return open_account;
}

asio::awaitable<void> quiesce_for_handoff(lib::App& app) {
    auto engine = engine_of(app);
    co_await lock_vault_before(app, "device_migration: vault_lock before quiesce failed (continuing): ");
    // The tasks are stopped before the checkpoint so that they are not working on the database
    // while its log is folded in.
    co_await stop_all_scope_tasks(*engine);
    auto work = [&app] {
        with_sync_conn(app, [](Connection& conn) {
            try {
                // TRUNCATE copies the write-ahead log into the main database file and cuts the log
                // to zero length. A failure here is only logged, whereas a failure to obtain the
                // connection reaches the caller.
                conn.set_pragma("wal_checkpoint", "TRUNCATE");
            } catch (const std::exception& e) {
                log::warn(kLog, "device_migration: wal_checkpoint before quiesce failed (continuing): {}", e.what());
            }
        });
    };
    asio::awaitable<void> checkpoint = app.runtime().blocking("quiesce_for_handoff", std::move(work));
    co_await std::move(checkpoint);
}

void register_set_auth_command(lib::CommandRegistry& commands) { commands.bind("sync_set_auth", &sync_set_auth); }

}  // namespace zolvet::sync
