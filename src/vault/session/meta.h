// The operations on a scope's vault_meta row: load it, write it whole, move
// its sync counters, and create it with its defaults when a scope has none.
// They run on the caller's connection (the account-database accessor holds
// the lock), often inside the caller's transaction. Database failures throw
// sync::SqliteError with the database's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "sync/db/sqlite.h"
#include "vault/session/rows.h"

namespace zolvet::vault {

// The highest meta row version this build writes and understands.
inline constexpr std::int64_t kMetaVersion = 2;

std::optional<VaultMetaRow> load_vault_meta(sync::Connection& conn, std::string_view scope);

// Inserts the row or overwrites every column of the scope's row. Throws
// Error "vault_meta.kdf is not valid JSON: <detail>" or the settings_extra
// check's text before writing anything.
void insert_vault_meta(sync::Connection& conn, const VaultMetaRow& row);

// A value given replaces the column, none keeps it; no row is no error.
void update_vault_meta_counters(sync::Connection& conn, std::string_view scope, std::optional<std::int64_t> version_ctr,
                                std::optional<std::int64_t> server_seq);

// The scope's row; without one, a fresh row (new random vault id, version 2,
// no key block, settings at their defaults) committed in one transaction
// with the vault_device markers migrated_from / migrated_at.
VaultMetaRow commit_vault_meta(sync::Connection& conn, std::string_view scope);
inline VaultMetaRow ensure_vault_meta(sync::Connection& conn, std::string_view scope) {
    return commit_vault_meta(conn, scope);
}

// Milliseconds since the Unix epoch; 0 before 1970.
std::int64_t now_ms_clamped();

}  // namespace zolvet::vault
