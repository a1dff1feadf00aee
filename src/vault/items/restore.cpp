/*
 * Replaces this device's vault rows with those of the backup snapshot once the secret has opened
 * the snapshot's key block. Checks and replacement are two separate database accesses, joined by
 * the vault state lock that the caller holds across both. No row is touched until every check has
 * passed, and the session key is forgotten last, so a failed replacement leaves the session as it
 * was.
 */
#include "vault/items/restore.h"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/error.h"
#include "core/log.h"
#include "lib/app.h"
#include "sync/db/paths.h"
#include "vault/cloud/scope_wipe.h"
#include "vault/crypto/device_scope.h"
#include "vault/crypto/newer_build.h"
#include "vault/crypto/open.h"
#include "vault/items/snapshot.h"
#include "vault/session/meta.h"
#include "vault/session/scope_key.h"
#include "vault/session/vault_status.h"

namespace zolvet::vault {
namespace {

constexpr std::string_view kLogTarget = "zolvet::vault";

}  // namespace

void restore_vault_from_snapshot(lib::App& app, sync::SyncDb& db, VaultSession& session, std::string_view secret) {
    std::string device_scope = sync::with_sync_conn(db, [](sync::Connection& conn) {
        std::string scope = vault_core::device_vault_scope_id(conn);
        // The update check concerns the rows about to be replaced, not the snapshot. A scope
        // without a meta row skips it, so a backup can be restored into an empty database.
        if (std::optional<VaultMetaRow> meta = load_vault_meta(conn, scope)) {
            vault_core::MetaRowFields fields{meta->vault_id, meta->kdf};
            if (vault_core::meta_requires_update(fields, conn)) throw Error("vault_update_required");
        }
        return scope;
    });

    std::filesystem::path path = sync::current_account_dir(app) / kSnapshotFileName;
    std::optional<VaultSnapshot> snapshot = load_backup_snapshot(path);
    if (!snapshot) throw Error("vault_no_backup");
    // The restore replaces the snapshot's scope and forgets the device
    // scope's sync bookkeeping: both must be the same scope, or one scope's
    // rows would move while another's pending changes vanish.
    if (snapshot->meta.workspace_id != device_scope) {
        throw Error(fmt::format("vault snapshot corrupt: snapshot scope {} is not the device scope {}",
                                snapshot->meta.workspace_id, device_scope));
    }
    std::optional<vault_core::VaultKdf> block = load_scope_kdf(snapshot->meta);
    if (!block) throw Error("vault_key_missing");
    // Tested after the snapshot and its key block, so a missing backup is reported as such even
    // when no secret was given.
    if (secret.empty()) throw Error("passphrase_required");
    {
        // Only proves the secret: the opened key is wiped here, never kept.
        vault_core::OpenedKey opened = vault_core::open_vault_key(snapshot->meta.vault_id, *block, secret);
    }
    replace_vault_rows_from_snapshot(db, *snapshot, path);
    forget_vault_key(session);
}

void replace_vault_rows_from_snapshot(sync::SyncDb& db, const VaultSnapshot& snapshot,
                                      const std::filesystem::path& snapshot_path) {
    sync::with_sync_conn(db, [&](sync::Connection& conn) {
        // The copy has to be taken before the replacement, while the old rows still exist. Failing
        // to write it is only logged and the restore goes on, but an error while listing the rows
        // stops it.
        if (std::optional<VaultSnapshot> current = list_vault_item_rows(conn, snapshot.meta.workspace_id)) {
            try {
                write_kept_snapshot_copy(snapshot_path, *current);
            } catch (const Error& e) {
                log::warn(kLogTarget, "vault: could not keep the row set a restore is about to overwrite: {}",
                          e.what());
            }
        }
        replace_vault_scope_rows(conn, snapshot.meta, snapshot.items);
        // Wipes the device scope, while the step before writes the snapshot's scope. The two are
        // not compared here, so the caller must have checked that they are equal.
        vault_sync::wipe_vault_scope_rows(conn, vault_core::device_vault_scope_id(conn));
    });
}

Json vault_restore_backup_body(lib::App& app, VaultState& state, sync::SyncDb& db, std::string_view secret) {
    // The state is released before the event goes out and taken again for the status. The answer
    // therefore describes that later moment, and another command may have run in between.
    with_vault_state(state, [&](VaultSession& session) { restore_vault_from_snapshot(app, db, session, secret); });
    Json payload = Json::object();
    payload["op"] = "restore";
    app.emit(kMasterChangedEvent, payload);
    return with_vault_state(state, [&](VaultSession& session) { return to_json(build_vault_status(session, db)); });
}

}  // namespace zolvet::vault
