// Following a re-key made on another device (the adoption command, and the
// snapshot work that ends an adoption), and cutting this device's vault
// loose from its copy in the cloud.
#pragma once

#include <string_view>

#include "sync/db/sqlite.h"
#include "sync/db/sync_db.h"
#include "vault/session/vault_state.h"

namespace zolvet::vault {

// Under the session lock (and the database lock inside): adopts the staged
// key block that `secret` opens and installs its key. Throws "vault_locked",
// the adoption's codes, or "bad_passphrase" when nothing was adopted.
void adopt_rekey_with_secret(VaultState& state, sync::SyncDb& db, std::string_view secret);

// The pre-re-key copy, then two snapshot refreshes. Never throws.
void finish_rekey_snapshots(sync::Connection& conn, std::string_view scope) noexcept;

// In one transaction: the scope's queued vault records, cloud sequence
// numbers, pull cursors and last-synced time go; a synced scope's rows move
// to "vault:local" and "scope_id" is removed. Database errors change nothing.
// Inside the caller's transaction it joins it.
void forget_vault_cloud_copy(sync::Connection& conn);

}  // namespace zolvet::vault
