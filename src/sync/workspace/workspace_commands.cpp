/*
 * Exposes the workspace store as named commands: a handler decodes its arguments from the
 * invocation, runs a store function and answers with JSON, or with null when it has nothing to
 * report. Reads go through with_sync_read. Writes go through with_sync_conn, except saves and
 * preferences, which await on_shared_write before they answer. The legacy import differs from the
 * rest in being handed the database itself instead of a connection. The registration at the end
 * fixes how each handler is scheduled.
 */
#include "sync/workspace/workspace_commands.h"

#include <fmt/format.h>

#include "core/error.h"
#include "lib/app.h"
#include "sync/db/engine_notify.h"
#include "sync/workspace/external.h"
#include "sync/workspace/migrate.h"
#include "sync/workspace/snapshot.h"
#include "sync/db/on_db_thread.h"
#include "sync/db/sync_db.h"
#include "lib/path_arg.h"

namespace zolvet::sync {
namespace {

constexpr std::string_view kVaultScopePrefix = "vault:";

// Holds just the flag a caller may choose. The outbox setting is not part of it, because
// save_snapshot fixes that itself.
struct SaveOptions {
    bool skip_empty_arrays = false;
};

}  // namespace
}  // namespace zolvet::sync

namespace zolvet::lib {
// The specialization has to stand in the namespace of the primary template and ahead of
// save_snapshot, whose in.opt<SaveOptions> call instantiates it.
template <>
struct ArgDecoder<sync::SaveOptions> {
    // Accepts an object or a positional array. [] leaves the flag false, [true] sets it, and
    // [true, false] throws with length 2.
    static sync::SaveOptions decode(const Json& v) {
        sync::SaveOptions out;
        if (v.is_array()) {
            // A record may also come as its fields by position.
            if (v.size() > 1) {
                throw DecodeFailure(fmt::format("invalid length {}, expected struct SaveOptions with 1 element", v.size()));
            }
            if (!v.empty()) out.skip_empty_arrays = ArgDecoder<std::optional<bool>>::decode(v[0]).value_or(false);
            return out;
        }
        RecordReader reader(v, "struct SaveOptions");
        out.skip_empty_arrays = reader.value_or<bool>("skipEmptyArrays", false);
        return out;
    }
};
}  // namespace zolvet::lib

namespace zolvet::sync {
namespace {

using lib::Invocation;

Json load_snapshot(Invocation& in) {
    auto db = in.state<SyncDb>("db");
    auto workspace_id = in.arg<std::string>("workspaceId");
    return with_sync_read(*db, [&](Connection& conn) { return load_workspace_snapshot(conn, workspace_id); });
}

// The interface's ordinary save: it merges the snapshot into the stored rows and queues the real
// changes, whereas import_snapshot replaces the rows and queues nothing.
boost::asio::awaitable<Json> save_snapshot(Invocation& in) {
    auto db = in.state<SyncDb>("db");
    auto workspace_id = in.arg<std::string>("workspaceId");
    auto snapshot = in.arg<Json>("snapshot");
    auto options = in.opt<SaveOptions>("options").value_or(SaveOptions{});
    // Saves arriving together share one commit, each answered after it.
    auto write = [&](Connection& conn) {
        import_workspace_snapshot(conn, workspace_id, snapshot,
                                  ImportOptions{options.skip_empty_arrays, Queue::Yes});
    };
    // The lambda refers to locals in this coroutine's frame. They stay valid because the write is
    // awaited here; starting it without waiting would leave those references dangling.
    co_await on_shared_write(*db, write);
    // Only after the commit and with the lock released.
    notify_scope_task(in.app(), workspace_id);
    co_return nullptr;
}

Json import_snapshot(Invocation& in) {
    auto db = in.state<SyncDb>("db");
    auto workspace_id = in.arg<std::string>("workspaceId");
    auto snapshot = in.arg<Json>("snapshot");
    with_sync_conn(*db, [&](Connection& conn) { replace_workspace_snapshot(conn, workspace_id, snapshot); });
    return nullptr;
}

Json wipe(Invocation& in) {
    auto db = in.state<SyncDb>("db");
    auto workspace_id = in.arg<std::string>("workspaceId");
    // compare clamps the length to the id, so an id shorter than the prefix simply differs.
    // "vault:abc" is refused, while "vault" passes on to the delete.
    if (workspace_id.compare(0, kVaultScopePrefix.size(), kVaultScopePrefix) == 0) {
        throw Error("refusing to wipe a vault scope");
    }
    with_sync_conn(*db, [&](Connection& conn) { delete_workspace_rows(conn, workspace_id, DeleteScope::Everything); });
    return nullptr;
}

Json get_pref(Invocation& in) {
    auto db = in.state<SyncDb>("db");
    auto workspace_id = in.arg<std::string>("workspaceId");
    auto key = in.arg<std::string>("key");
    auto value = with_sync_read(*db, [&](Connection& conn) { return read_device_pref(conn, workspace_id, key); });
    // A preference that is not stored answers null, which the caller can tell apart from a stored
    // empty string.
    return value ? Json(*value) : Json(nullptr);
}

boost::asio::awaitable<Json> set_pref(Invocation& in) {
    auto db = in.state<SyncDb>("db");
    auto workspace_id = in.arg<std::string>("workspaceId");
    auto key = in.arg<std::string>("key");
    // An omitted value travels on as nullopt, not as an empty string.
    auto value = in.opt<std::string>("value");
    auto write = [&](Connection& conn) { write_device_pref(conn, workspace_id, key, value); };
    co_await on_shared_write(*db, write);
    co_return nullptr;
}

Json is_migrated(Invocation& in) {
    auto db = in.state<SyncDb>("db");
    auto workspace_id = in.arg<std::string>("workspaceId");
    return with_sync_read(*db, [&](Connection& conn) { return is_workspace_migrated(conn, workspace_id); });
}

Json migrate_import(Invocation& in) {
    auto db = in.state<SyncDb>("db");
    auto workspace_id = in.arg<std::string>("workspaceId");
    auto snapshot = in.arg<Json>("snapshot");
    // The argument is decoded as a LocalPath and then kept as a plain optional string, which is
    // the form the migration takes.
    std::optional<std::string> backup_source = in.opt<lib::LocalPath>("backupSource");
    auto backup = migrate_legacy_workspace(*db, workspace_id, snapshot, backup_source);
    return backup ? Json(*backup) : Json(nullptr);
}

Json apply_external_snapshot(Invocation& in) {
    auto db = in.state<SyncDb>("db");
    auto workspace_id = in.arg<std::string>("workspaceId");
    auto snapshot = in.arg<Json>("snapshot");
    auto full_rebuild = in.arg<bool>("fullRebuild");
    with_sync_conn(*db, [&](Connection& conn) {
        // A full rebuild drops the stored rows and queues nothing. Otherwise the snapshot is
        // merged with outbox entries, and because skip_empty_arrays is false here, an empty list
        // in it does empty its table.
        if (full_rebuild) replace_workspace_snapshot(conn, workspace_id, snapshot);
        else import_workspace_snapshot(conn, workspace_id, snapshot, ImportOptions{false, Queue::Yes});
    });
    return nullptr;
}

Json git_ack(Invocation& in) {
    auto db = in.state<SyncDb>("db");
    auto workspace_id = in.arg<std::string>("workspaceId");
    auto up_to = in.arg<std::int64_t>("upToOutboxSeq");
    with_sync_conn(*db, [&](Connection& conn) { record_git_ack(conn, workspace_id, up_to); });
    return nullptr;
}

Json outbox_max(Invocation& in) {
    auto db = in.state<SyncDb>("db");
    auto workspace_id = in.arg<std::string>("workspaceId");
    return with_sync_read(*db, [&](Connection& conn) { return outbox_max_seq(conn, workspace_id); });
}

}  // namespace

// The names are the contract with the caller, so renaming one breaks its calls. The two coroutines
// are bound bare because they suspend while their write is pending; the plain functions hold their
// thread until done and are therefore wrapped.
void register_workspace_commands(lib::CommandRegistry& commands) {
    commands.bind("workspace_db_load_snapshot", lib::on_blocking_pool(&load_snapshot));
    commands.bind("workspace_db_save_snapshot", &save_snapshot);
    commands.bind("workspace_db_import_snapshot", on_account_db(&import_snapshot));
    commands.bind("workspace_db_wipe", on_account_db(&wipe));
    commands.bind("workspace_db_get_pref", lib::on_blocking_pool(&get_pref));
    commands.bind("workspace_db_set_pref", &set_pref);
    commands.bind("workspace_db_migrate_import", lib::on_blocking_pool(&migrate_import));
    commands.bind("workspace_db_is_migrated", lib::on_blocking_pool(&is_migrated));
    commands.bind("workspace_db_apply_external_snapshot", on_account_db(&apply_external_snapshot));
    commands.bind("workspace_db_git_ack", on_account_db(&git_ack));
    commands.bind("workspace_db_outbox_max_seq", lib::on_blocking_pool(&outbox_max));
}

}  // namespace zolvet::sync
