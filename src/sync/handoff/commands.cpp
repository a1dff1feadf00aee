/*
 * Binds the hand-off commands to their handlers and keeps the user's answers as device_prefs rows
 * under the account's personal scope. The decline is stored through the shared sync connection,
 * the adoption note in the signed-out file. Declining and accepting take the engine's switch lock
 * before their work goes to the blocking pool; status and the adoption note run on that pool
 * without it.
 */
#include "sync/handoff/commands.h"

#include <filesystem>
#include <optional>
#include <string>

#include "core/async_lock.h"
#include "core/error.h"
#include "core/runtime.h"
#include "lib/app.h"
#include "lib/dispatcher.h"
#include "sync/db/boot.h"
#include "sync/db/paths.h"
#include "sync/db/sync_db.h"
#include "sync/engine/engine.h"
#include "sync/handoff/accept.h"
#include "sync/handoff/offer.h"
#include "sync/handoff/terms.h"

namespace zolvet::handoff {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// A repeated decline or note replaces the earlier value instead of failing. The conflict clause
// relies on a unique key over workspace_id and key.
constexpr std::string_view kUpsertPref =
    "INSERT INTO device_prefs (workspace_id, key, value) VALUES (?1, ?2, ?3)\n"
    "ON CONFLICT(workspace_id, key) DO UPDATE SET value = excluded.value";

// The shared pointer lets a coroutine keep the engine, and with it the switch lock, alive while it
// is suspended.
std::shared_ptr<sync::EngineState> engine_of(lib::App& app) {
    auto engine = app.state<sync::EngineState>();
    if (!engine) throw Error("sync engine state not registered");
    return engine;
}

std::optional<std::string> signed_in_account(lib::App& app) {
    auto target = sync::current_sync_target(sync::sync_db_of(app));
    if (target && *target) return **target;
    return std::nullopt;
}

// The signed-out database file, or nullopt when there is none.
std::optional<fs::path> local_db_file(lib::App& app) {
    const auto& data_dir = app.paths().data_dir;
    // An unknown data folder is a failure, while a missing file is an ordinary answer that callers
    // turn into "nothing to do".
    if (data_dir.empty()) throw Error("App data path unavailable: no local data folder is known");
    fs::path path = sync::account_db_path(data_dir, std::nullopt);
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::nullopt;
    return path;
}

Json local_handoff_status(lib::Invocation& in) {
    lib::App& app = in.app();
    const auto account = signed_in_account(app);
    if (!account) return offer_not_signed_in();
    const std::string scope = personal_scope(*account);
    const auto declined = sync::with_sync_conn(app, [&](sync::Connection& conn) {
        return conn.query_optional<std::string>("SELECT value FROM device_prefs WHERE workspace_id = ?1 AND key = ?2",
                                                scope, kDeclinePrefKey);
    });
    // A missing row compares unequal to "1", so only a stored "1" hides the offer. This is tested
    // before the signed-out file is opened, so a declined offer stays declined however many
    // candidates there are.
    if (declined == "1") return offer_declined();
    const auto local_path = local_db_file(app);
    if (!local_path) return offer_nothing();
    sync::Connection local = sync::open_sync_connection(*local_path);
    const std::uint64_t count = sync::with_sync_conn(
        app, [&](sync::Connection& conn) { return count_handoff_candidates(local, conn, *account); });
    return count > 0 ? offer_count(count) : offer_nothing();
}

// Writes to the signed-out file, with one row per account and local workspace. Noting "w1" as
// adopted by "c9" stores "c9" under the prefix followed by "w1", and a later note for "w1"
// overwrites it. Without a signed-out file there is nothing to note and the answer is null.
Json local_handoff_note_js_adoption(lib::Invocation& in) {
    const auto local_workspace = in.arg<std::string>("localWorkspaceId");
    const auto adopted_as = in.arg<std::string>("adoptedAs");
    lib::App& app = in.app();
    const auto account = signed_in_account(app);
    if (!account) throw Error("local_handoff_note_js_adoption called while not signed in");
    // An empty workspace id would leave the bare prefix as the key.
    if (local_workspace.empty() || adopted_as.empty()) throw Error("local_handoff_note_js_adoption needs both ids");
    const auto local_path = local_db_file(app);
    if (!local_path) return nullptr;
    sync::Connection local = sync::open_sync_connection(*local_path);
    local.execute(kUpsertPref, personal_scope(*account), std::string(kJsClaimPrefPrefix) + local_workspace,
                  adopted_as);
    return nullptr;
}

void write_declined(lib::App& app) {
    // Read after the caller has taken the switch lock, so a switch made under that lock cannot
    // come between reading the account and writing its row.
    const auto account = signed_in_account(app);
    if (!account) throw Error("local_handoff_decline called while not signed in");
    sync::with_sync_conn(app, [&](sync::Connection& conn) {
        conn.execute(kUpsertPref, personal_scope(*account), kDeclinePrefKey, "1");
    });
}

asio::awaitable<Json> local_handoff_decline(lib::Invocation& in) {
    lib::App& app = in.app();
    auto engine = engine_of(app);
    // The guard lives in the coroutine's frame, so the lock is held until the write on the pool
    // has finished.
    AsyncLock::Guard guard = co_await engine->switch_lock.lock();
    auto work = [&app] { write_declined(app); };
    asio::awaitable<void> writing = app.runtime().blocking("local_handoff_decline", std::move(work));
    co_await std::move(writing);
    co_return nullptr;
}

asio::awaitable<Json> local_handoff_accept(lib::Invocation& in) {
    lib::App& app = in.app();
    auto engine = engine_of(app);
    // Held over the decision, the quiesce and the move or merge. A second accept waits here and
    // then decides afresh from what the first one left.
    AsyncLock::Guard guard = co_await engine->switch_lock.lock();
    asio::awaitable<Json> accepting = accept_handoff(app);
    co_return co_await std::move(accepting);
}

}  // namespace

void register_handoff_commands(lib::CommandRegistry& commands) {
    // These two are plain blocking functions, so the wrapper moves them off the calling thread;
    // the coroutines below are bound directly because they await the lock and reach the pool
    // themselves.
    commands.bind("local_handoff_status", lib::on_blocking_pool(&local_handoff_status));
    commands.bind("local_handoff_note_js_adoption", lib::on_blocking_pool(&local_handoff_note_js_adoption));
    commands.bind("local_handoff_decline", &local_handoff_decline);
    commands.bind("local_handoff_accept", &local_handoff_accept);
}

}  // namespace zolvet::handoff
