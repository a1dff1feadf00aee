// Storing the first key block of a scope: the commit step of a first master
// passphrase (the vault set-up). Creates or completes the scope's vault_meta
// row with the prepared key block, records the vault on the device and
// queues the sealed meta record, all in one transaction.
#pragma once

#include <string_view>

#include "sync/db/sync_db.h"
#include "vault/session/vault_state.h"

namespace zolvet::vault {

// Takes the account-database lock. Throws its two errors, then
// "master_already_set" / "vault_key_missing" (the scope may not receive a
// first block), the errors of the meta record, or database texts; any
// failure leaves row, device keys and outbox as they were.
void first_passphrase_store_step(sync::SyncDb& db, std::string_view scope, const PreparedChange& change);
inline void write_bootstrap_meta(sync::SyncDb& db, std::string_view scope, const PreparedChange& change) {
    first_passphrase_store_step(db, scope, change);
}

}  // namespace zolvet::vault
