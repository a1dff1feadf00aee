#include "vault/cloud/scope_wipe.h"

#include "sync/db/scope_generation.h"
#include "vault/cloud/outbox_writer.h"

namespace zolvet::vault_sync {

void wipe_vault_scope_rows(sync::Connection& conn, std::string_view scope) {
    sync::Transaction tx(conn);
    // The staged rows of every vault scope go, and this scope's cursor.
    sync::raise_scope_generation(scope);
    sync::raise_vault_scope_generations();
    conn.execute("DELETE FROM outbox WHERE workspace_id = ?1 AND entity_type = ?2", scope, kVaultRecordsEntity);
    conn.execute("DELETE FROM vault_incoming");
    conn.execute("DELETE FROM sync_state WHERE workspace_id = ?1", scope);
    conn.execute("DELETE FROM vault_device WHERE key IN ('migrated_from', 'migrated_at')");
    tx.commit();
}

}  // namespace zolvet::vault_sync
