// Forgetting a vault scope's sync bookkeeping after its rows were replaced
// from a local copy: what was queued or staged described the old rows.
// Runs on the caller's connection inside the account-database accessor;
// database failures throw sync::SqliteError.
#pragma once

#include <string_view>

#include "sync/db/sqlite.h"

namespace zolvet::vault_sync {

// In one transaction: the scope's queued vault records, every staged
// incoming vault row, the scope's sync_state rows (its pull cursor) and the
// migrated_from / migrated_at markers. A failure changes nothing.
void wipe_vault_scope_rows(sync::Connection& conn, std::string_view scope);

}  // namespace zolvet::vault_sync
