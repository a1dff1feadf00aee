// The device's vault scope and the markers of a move of the vault's rows
// from another scope, kept as rows of the per-device table vault_device.
// Run on the caller's connection inside the account-database accessor;
// failures throw sync::SqliteError with the database's text.
#pragma once

#include <string>
#include <string_view>

#include "sync/db/sqlite.h"

namespace zolvet::vault_core {

inline constexpr std::string_view kDeviceScopeKey = "scope_id";
inline constexpr std::string_view kMigratedFromKey = "migrated_from";
inline constexpr std::string_view kMigratedAtKey = "migrated_at";
inline constexpr std::string_view kDefaultVaultScope = "vault:local";

// The stored scope_id; "vault:local" when there is none or it cannot be read.
std::string device_vault_scope_id(sync::Connection& conn);

// True exactly when migrated_from holds this scope id, byte for byte.
bool is_migrated_from(sync::Connection& conn, std::string_view scope_id);

// Writes migrated_from, then migrated_at (milliseconds since the Unix epoch
// as decimal text, 0 before 1970). Two statements: atomic together only
// inside the caller's transaction.
void record_migrated_from(sync::Connection& conn, std::string_view scope_id);

}  // namespace zolvet::vault_core
