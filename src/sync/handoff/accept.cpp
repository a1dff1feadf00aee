/*
 * Decides whether the signed-out database holds anything for the signed-in account and, if so,
 * runs the move or the merge that brings it over. Deciding and merging are blocking work, so
 * accept_handoff sends each to the runtime's blocking pool and awaits it, with a quiesce in
 * between. The account is read once, while deciding, and travels on in the Decision. The merge
 * path writes its marker and takes a snapshot, then copies the account folder, merges and
 * verifies, and only after that switches the shared handle to the account's database.
 */
#include "sync/handoff/accept.h"

#include "core/clock.h"
#include "core/copy_tree.h"
#include "core/error.h"
#include "core/log.h"
#include "core/runtime.h"
#include "lib/app.h"
#include "sync/db/boot.h"
#include "sync/db/paths.h"
#include "sync/db/private_files.h"
#include "sync/db/switch.h"
#include "sync/db/sync_db.h"
#include "sync/engine/set_auth.h"
#include "sync/handoff/first_handoff.h"
#include "sync/handoff/merge.h"
#include "sync/handoff/offer.h"
#include "sync/handoff/snapshot.h"
#include "sync/handoff/terms.h"
#include "sync/handoff/verify.h"

namespace zolvet::handoff {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// The account is filled in whenever someone is signed in, also when there is nothing to do; it is
// empty only when signed out.
struct Decision {
    HandoffKind kind = HandoffKind::NothingToDo;
    std::string account;
};

const fs::path& data_dir_of(lib::App& app) {
    const auto& dir = app.paths().data_dir;
    if (dir.empty()) throw Error("App data path unavailable: no local data folder is known");
    return dir;
}

bool file_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

Decision decide_now(lib::App& app) {
    sync::SyncDb& db = sync::sync_db_of(app);
    std::optional<std::string> account;
    // There are two levels of absence here, no target at all and a target without an account; both
    // count as signed out.
    if (auto target = sync::current_sync_target(db); target && *target) account = **target;
    const fs::path local_path = sync::account_db_path(data_dir_of(app), std::nullopt);
    Decision decision;
    if (account) decision.account = *account;
    if (file_exists(local_path)) {
        HandoffKind kind;
        {
            sync::Connection local = sync::open_sync_connection(local_path);
            // These values stand when signed out; decide_handoff then answers from the missing
            // account alone and does not look at them.
            bool empty = true, candidates = false, history = false;
            if (account) {
                sync::with_sync_conn(db, [&](sync::Connection& conn) {
                    empty = account_db_is_empty(conn, *account);
                    candidates = has_handoff_candidates(local, conn, *account);
                    history = ledger_has_entries(local, conn, *account);
                });
            } else {
                // Even with no work to do this goes through the shared connection, so a sync
                // database that cannot be used is reported before the not-signed-in error below.
                sync::with_sync_conn(db, [](sync::Connection&) {});
            }
            kind = decide_handoff(account, empty, candidates, history);
            // Closed before any path runs: the first hand-off moves this file.
        }
        // Being signed out is an error only while a signed-out file exists; without one the same
        // state ends below as NothingToDo.
        if (kind == HandoffKind::NotSignedIn) throw Error("local_handoff_accept called while not signed in");
        decision.kind = kind;
        return decision;
    }
    if (!account) return decision;
    // With no signed-out file left, the account's own database may still hold documents under the
    // signed-out scope. First is the kind whose run re-keys them.
    const bool leftover =
        sync::with_sync_conn(db, [](sync::Connection& conn) { return has_personal_local_docs(conn); });
    decision.kind = leftover ? HandoffKind::First : HandoffKind::NothingToDo;
    return decision;
}

MergeOutcome merge_handoff(lib::App& app, const std::string& account_id) {
    const fs::path& data_dir = data_dir_of(app);
    const fs::path account_dir = sync::account_root_dir(data_dir, account_id);
    const fs::path account_db = sync::account_db_path(data_dir, account_id);
    const fs::path local_db = sync::account_db_path(data_dir, std::nullopt);
    try {
        sync::create_private_dirs(account_dir);
    } catch (const std::exception& e) {
        throw Error(e.what());
    }
    // The marker's destructor removes it on return and on a throw alike. It outlives this call
    // only when the process stops midway, and resume_if_marked then finds it at the next start.
    HandoffMarker marker = HandoffMarker::write(account_dir);
    // This has to come before the merge, because verify_merge needs the state from before it to
    // compare with.
    const PreMergeSnapshot snapshot = take_premerge_snapshot(account_db, local_db, account_id);
    // The callbacks return nothing, so the merge hands its result out through this captured
    // variable.
    MergeOutcome outcome;
    run_with_backup(
        account_dir, backup_root(data_dir, account_id), "pre-merge",
        [&] {
            // On the shared handle's connection, under its slot: a save of the
            // account that comes during a long merge waits its turn behind it,
            // where a second connection would fail it with "database is
            // locked" once SQLite's busy wait ran out.
            outcome = sync::with_sync_conn_for_target(sync::sync_db_of(app), account_id, [&](sync::Connection& conn) {
                try {
                    return merge_local_into_connection(conn, local_db, account_id);
                } catch (const Error&) {
                    throw;
                } catch (const std::exception& e) {
                    throw Error(e.what());  // a failed merge must not poison the shared slot
                }
            });
        },
        [&] { verify_merge(account_db, local_db, snapshot, account_id); });
    // Reached only when merge and verify both succeeded; a failure leaves run_with_backup as an
    // exception and skips the switch and device.json.
    sync::switch_sync_db(sync::sync_db_of(app), account_id, account_db);
    try {
        sync::write_device_json(data_dir, account_id);
    } catch (const std::exception& e) {
        log::warn(kLogTarget,
                  "device_migration: device.json write failed after merge handoff (continuing \u2014 it is a hint, "
                  "not a source of truth): {}",
                  e.what());
    }
    return outcome;
}

}  // namespace

// The order of the tests matters. First replaces the account's file with the signed-out one, so it
// needs an empty account and no ledger history. For example, an empty account with candidates and
// history gives Merge, while a filled account without candidates gives NothingToDo.
HandoffKind decide_handoff(const std::optional<std::string>& account, bool account_empty, bool candidates,
                           bool history) {
    if (!account) return HandoffKind::NotSignedIn;
    if (!candidates) return HandoffKind::NothingToDo;
    if (!account_empty || history) return HandoffKind::Merge;
    return HandoffKind::First;
}

fs::path run_with_backup(const fs::path& source, const fs::path& root, std::string_view label,
                         const std::function<void()>& merge, const std::function<void()>& verify) {
    // At clock 1700000000000 the label "pre-merge" gives "pre-merge-1700000000000"; a clock before
    // the epoch is held at 0, so the name never gets a second minus sign.
    const fs::path backup = root / (std::string(label) + "-" + std::to_string(std::max<std::int64_t>(0, now_ms())));
    std::error_code ec;
    if (fs::exists(source, ec)) {
        try {
            sync::create_private_dirs(backup);
            // Links are copied as links: following one would fail on a link
            // to a folder or copy foreign files into the backup.
            copy_tree_no_follow(source, backup);
        } catch (const std::exception& e) {
            throw Error("backup copy failed (" + source.string() + " -> " + backup.string() + "): " + e.what());
        }
        // Runs after the copy so that it covers the copied files as well as the folder.
        sync::tighten_private_tree(backup);
    } else {
        // An absent source still gets an empty backup folder, so the path that is returned and
        // named in the errors below exists.
        try {
            sync::create_private_dirs(backup);
        } catch (const std::exception& e) {
            throw Error(e.what());
        }
    }
    // A failed merge skips verify. Nothing is put back from the backup here; the error names its
    // folder and the caller decides.
    try {
        merge();
    } catch (const std::exception& e) {
        throw Error("migrate failed (backup kept at " + backup.string() + "): " + e.what());
    }
    try {
        verify();
    } catch (const std::exception& e) {
        throw Error("verify failed (backup kept at " + backup.string() + "): " + e.what());
    }
    return backup;
}

asio::awaitable<Json> accept_handoff(lib::App& app) {
    auto deciding = [&app] { return decide_now(app); };
    asio::awaitable<Decision> decide = app.runtime().blocking("local_handoff_accept", std::move(deciding));
    const Decision decision = co_await std::move(decide);
    switch (decision.kind) {
        case HandoffKind::NotSignedIn:
        case HandoffKind::NothingToDo:
            co_return report_json({});
        case HandoffKind::First: {
            asio::awaitable<void> first = run_first_handoff(app, decision.account);
            co_await std::move(first);
            co_return report_json({});
        }
        case HandoffKind::Merge: break;
    }
    // Only the merge path quiesces here, since run_first_handoff does so itself.
    asio::awaitable<void> quiesce = sync::quiesce_for_handoff(app);
    co_await std::move(quiesce);
    // The lambda refers to decision in this coroutine's frame, which stays alive because the work
    // is awaited below.
    auto merging = [&app, &decision] { return merge_handoff(app, decision.account); };
    asio::awaitable<MergeOutcome> merge = app.runtime().blocking("local_handoff_accept", std::move(merging));
    const MergeOutcome outcome = co_await std::move(merge);
    co_return report_json(outcome);
}

}  // namespace zolvet::handoff
