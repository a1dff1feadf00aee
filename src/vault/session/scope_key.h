// The read side of a scope's key block (the `kdf` column of its vault_meta
// row): parsing and checking it, deciding whether the scope is protected,
// opening its data key with a secret the user typed, and deciding whether a
// scope may receive its first key block. Nothing here writes. The functions
// taking a connection run inside the account-database accessor; refusals
// throw Error with one code, database failures sync::SqliteError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/secret_bytes.h"
#include "sync/db/sqlite.h"
#include "sync/db/sync_db.h"
#include "vault/crypto/keyblock.h"
#include "vault/crypto/open.h"
#include "vault/session/rows.h"
#include "vault/session/vault_state.h"

namespace zolvet::vault {

// 32 bytes from the system's generator; throws "OS RNG failed: <detail>".
SecretBytes random_key_32();
// The current time as YYYY-MM-DDTHH:MM:SSZ (1970-01-01T00:00:00Z before 1970).
std::string now_utc_text();

// A live item of the scope carries a sealed payload.
bool scope_has_encrypted_items(sync::Connection& conn, std::string_view scope);

// nullopt when `kdf` is NULL or the JSON null. Throws "vault_kdf_corrupt"
// (not JSON), or the code of the block's refusal ("vault_kdf_unsupported",
// "vault_update_required", "vault_kdf_corrupt").
std::optional<vault_core::VaultKdf> load_scope_kdf(const VaultMetaRow& row);

// Protected (a block with wraps) or not (no block); a block without wraps
// throws "vault_kdf_corrupt"; the errors of load_scope_kdf.
bool load_scope_kdf_checked(const VaultMetaRow& row);

// Every check of open_scope_key that comes before a derivation, in its order:
// the block's own codes, "vault_key_missing" / "vault_needs_bootstrap"
// without a block, "vault_kdf_corrupt" without wraps, "passphrase_required"
// without a secret. Answers the block the secret must open.
vault_core::VaultKdf scope_key_block_to_open(sync::Connection& conn, std::string_view scope, const VaultMetaRow& row,
                                              bool secret_given);

// The data key and whether the recovery wrap opened it; the codes above, or
// those of open_vault_key ("bad_passphrase" for a wrong secret). Runs up to
// two derivations.
vault_core::OpenedKey open_scope_key(sync::Connection& conn, std::string_view scope, const VaultMetaRow& row,
                                     std::optional<std::string_view> secret);

// Succeeds when the scope may receive its first key block: no row, or a row
// whose kdf is NULL and no encrypted items. Throws "master_already_set"
// (any kdf text, the JSON null included) or "vault_key_missing".
void load_vault_scope(sync::Connection& conn, std::string_view scope);

// The store step of a master-password prepare: under the session lock
// (prepared changes pruned) and then the database lock, load_vault_scope of
// this device's scope. Errors of both locks, then of load_vault_scope.
void with_sync_db_vault_store_write(VaultState& state, sync::SyncDb& db);

}  // namespace zolvet::vault
