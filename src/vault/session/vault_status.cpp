/*
 * Fills the status step by step, each step with its own fallback, so a database error in one
 * leaves the results of the others standing. Without a readable meta row the later steps are
 * skipped. The caller holds the session lock, and build_vault_status adds the database lock inside
 * it.
 */
#include "vault/session/vault_status.h"

#include <limits>

#include "core/error.h"
#include "vault/crypto/device_scope.h"
#include "vault/session/meta.h"
#include "vault/session/scope_key.h"

namespace zolvet::vault {

Json to_json(const VaultStatus& s) {
    Json out = Json::object();
    out["initialized"] = s.initialized;
    out["unlocked"] = s.unlocked;
    out["itemCount"] = s.item_count;
    out["protected"] = s.is_protected;
    return out;
}

VaultStatus compute_vault_status(const VaultSession& session, sync::Connection& conn, std::string_view scope) {
    VaultStatus status;
    status.unlocked = session.unlocked();
    std::optional<VaultMetaRow> row;
    try {
        row = load_vault_meta(conn, scope);
    } catch (const Error&) {
        // The unlocked flag was set before the read, so it is reported even when the row cannot be
        // loaded.
        return status;
    }
    if (!row) return status;
    status.initialized = true;
    try {
        std::int64_t count = conn.query_one<std::int64_t>(
            "SELECT COUNT(*) FROM vault_items WHERE workspace_id = ?1 AND deleted = 0 AND item_type != 'passkey'",
            scope);
        constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
        // Clamped because the field is 32 bits wide: a count of 5000000000 is reported as
        // 4294967295 instead of wrapping to 705032704.
        status.item_count = count < 0 ? 0 : count > kMax ? kMax : static_cast<std::uint32_t>(count);
    } catch (const Error&) {
        status.item_count = 0;
    }
    try {
        status.is_protected = load_scope_kdf_checked(*row);
    } catch (const Error&) {
        status.is_protected = true;
    }
    return status;
}

VaultStatus build_vault_status(const VaultSession& session, sync::SyncDb& db) {
    return sync::with_sync_conn(db, [&](sync::Connection& conn) {
        // The scope id is read under the same hold of the database lock as the row and the count.
        return compute_vault_status(session, conn, vault_core::device_vault_scope_id(conn));
    });
}

}  // namespace zolvet::vault
