/*
 * Decides whether this device may push its vault records, by testing the stored key block and the
 * rows staged from other devices for data this build cannot handle yet. vault_scope_sync_gate
 * finds the scope, tests the stored block first and the staged rows second, and turns a failure
 * into a verdict of its own. load_meta_fields feeds both that gate and the rescue, which moves a
 * protected vault out of the default scope. Most functions work on the caller's connection;
 * with_sync_db_device_vault_scope obtains one itself through with_sync_conn.
 */
#include "vault/cloud/gate.h"

#include <exception>

#include "core/log.h"
#include "sync/db/sync_db.h"
#include "vault/cloud/held_keys.h"
#include "vault/cloud/outbox_writer.h"
#include "vault/cloud/vault_records.h"
#include "vault/crypto/device_scope.h"

namespace zolvet::vault_sync {
namespace {

constexpr std::string_view kLogTarget = "zolvet::vault_sync";

// Unsigned values are compared first, without a cast. For signed ones the sign is tested before
// the cast, because -1 would become the largest 64-bit value and pass any limit. A string "3" or a
// fraction is not a version and gives false.
bool is_version_above(const Json& v, std::uint64_t limit) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() > limit;
    if (v.is_number_integer()) return v.get<std::int64_t>() > 0 && std::uint64_t(v.get<std::int64_t>()) > limit;
    return false;
}

}  // namespace

std::optional<vault_core::MetaRowFields> load_meta_fields(sync::Connection& conn, std::string_view scope) {
    sync::Statement st = conn.prepare("SELECT vault_id, kdf FROM vault_meta WHERE workspace_id = ?1");
    st.bind_all(scope);
    if (!st.step()) return std::nullopt;
    // A NULL kdf stays nullopt, so callers can tell a row without a key block from a missing row.
    return vault_core::MetaRowFields{st.get<std::string>(0), st.get<std::optional<std::string>>(1)};
}

std::string with_sync_db_device_vault_scope(sync::SyncDb& db) {
    return sync::with_sync_conn(db, [](sync::Connection& conn) { return vault_core::device_vault_scope_id(conn); });
}

// Looks at "v" alone, so a block whose other fields this build cannot parse is still recognised as
// newer: {"v":3} gives true, {"v":2} false.
bool meta_kdf_is_newer(const std::optional<vault_core::MetaRowFields>& meta) {
    if (!meta || !meta->kdf) return false;
    std::optional<Json> block = try_parse_strict(*meta->kdf);
    if (!block || !block->is_object()) return false;
    auto v = block->find("v");
    return v != block->end() && is_version_above(*v, 2);
}

bool meta_payload_is_newer(const Json& reply) {
    if (!reply.is_object()) return false;
    auto payload = reply.find("payload");
    if (payload == reply.end() || !payload->is_string()) return false;
    return vault_core::blob_version_is_newer(true, payload->get_ref<const std::string&>());
}

VaultSyncGate vault_scope_sync_gate(sync::Connection& conn) {
    VaultSyncGate gate;
    try {
        std::string scope = vault_core::device_vault_scope_id(conn);
        std::optional<vault_core::MetaRowFields> meta = load_meta_fields(conn, scope);
        // An update requirement outranks a hold: both early returns leave `held` empty, because
        // the verdict covers the whole scope and not single records.
        if (meta_kdf_is_newer(meta)) {
            gate.kind = VaultSyncGate::Kind::UpdateRequired;
            return gate;
        }
        // Without a meta row the id stays nullopt, and the staged rows are tested all the same.
        std::optional<std::string> vault_id;
        if (meta) vault_id = meta->vault_id;
        vault_core::StagedUpdate staged = vault_core::staged_requires_update(conn, vault_id);
        if (staged.meta) {
            gate.kind = VaultSyncGate::Kind::UpdateRequired;
            return gate;
        }
        gate.held = std::move(staged.items);
        // Pushed now, this device's meta record would bury the re-key it has
        // not adopted yet under its older key block: it waits for the
        // adoption, which queues it again under the new key.
        if (staged_rekey_waits(conn, scope)) {
            // `held` is a set, so this changes nothing if the meta record is held already; the
            // flag below is what records the re-key as a reason.
            gate.held.insert(std::string(kMetaEntityId));
            gate.meta_waits_for_rekey = true;
        }
        // Set last, once both sources of held ids are in, which keeps the rule that Hold never
        // comes with an empty set.
        if (!gate.held.empty()) gate.kind = VaultSyncGate::Kind::Hold;
    } catch (const std::exception& e) {
        // Replaces the whole gate, so ids collected before the failure do not survive next to
        // Failed. This happens, for example, when staged_rekey_waits throws after `held` was
        // filled.
        gate = VaultSyncGate{VaultSyncGate::Kind::Failed, {}, false, e.what()};
    }
    return gate;
}

void rescue_local_vault(sync::Connection& conn, std::string_view scope) {
    // With the default scope as the target, source and destination would be the same rows.
    if (scope == vault_core::kDefaultVaultScope) return;
    std::optional<vault_core::MetaRowFields> local = load_meta_fields(conn, vault_core::kDefaultVaultScope);
    if (!local || !local->kdf) return;  // nothing protected to rescue
    std::optional<vault_core::MetaRowFields> target = load_meta_fields(conn, scope);
    // Two protected vaults are not merged, as each has a key block of its own. The caller gets a
    // normal return, and only the log tells that nothing was moved.
    if (target && target->kdf) {
        log::warn(kLogTarget,
                  "vault-sync: {} and {} both hold a protected vault_meta                  ({} vs {}); leaving both "
                  "alone",
                  scope, vault_core::kDefaultVaultScope, target->vault_id, local->vault_id);
        return;
    }
    // A key-less row there is an unfinished set-up that would block the move.
    if (target) conn.execute("DELETE FROM vault_meta WHERE workspace_id = ?1", scope);
    sync::Transaction tx(conn);
    move_vault_scope_rows(conn, vault_core::kDefaultVaultScope, scope);
    tx.commit();
    log::info(kLogTarget, "vault-sync: rescued vault {} from {} into {}", local->vault_id,
              vault_core::kDefaultVaultScope, scope);
}

}  // namespace zolvet::vault_sync
