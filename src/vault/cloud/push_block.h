// Why the cloud refused the vault's pushes after a re-key: a refusal that
// names a re-key or a missing recent sign-in is remembered (vault_device
// "rekey_push_blocked") while the vault's meta record waits in the outbox,
// and the next accepted push forgets it. The record stops no push itself.
// Runs on the caller's connection inside the account-database accessor, so
// each call is one hold of its lock; failures throw sync::SqliteError.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sync/db/sqlite.h"

namespace zolvet::vault_sync {

inline constexpr std::string_view kRekeyPushBlockedKey = "rekey_push_blocked";

// An upsert of the meta record is queued, in any scope.
bool meta_upsert_queued(sync::Connection& conn);
// Stores "reauth" or "rekeyed" for a refusal that names one of their codes
// while a meta upsert is queued; anything else writes nothing.
void set_rekey_push_block(sync::Connection& conn, std::string_view refusal);
void clear_rekey_push_block(sync::Connection& conn);
// The stored reason while a meta upsert is queued, else nullopt.
std::optional<std::string> read_rekey_push_block(sync::Connection& conn);

}  // namespace zolvet::vault_sync
