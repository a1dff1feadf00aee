// Moving the passkeys kept inside login items into passkey rows of their
// own, once the cloud service keeps passkey records for the vault scope. A
// syncing login keeps its passkeys until every row it got has reached the
// service; then it is rewritten without them (with "moved" tombstones). Run
// by the sync engine's vault cycle, which must never wait for the vault:
// a busy, locked or poisoned vault, and staged incoming rows, defer the move
// to the next cycle.
#pragma once

#include <cstdint>

#include "sync/db/sqlite.h"
#include "sync/db/sync_db.h"
#include "vault/session/vault_state.h"

namespace zolvet::lib {
class App;
}

namespace zolvet::vault {

// Answers how many passkeys were moved out of rewritten logins. Throws
// "vault_locked" and the database's text; a failing login is logged and
// skipped.
std::int64_t link_passkeys_to_logins(const VaultSession& session, sync::Connection& conn);

std::int64_t with_sync_db_link_passkeys(sync::SyncDb& db, const VaultSession& session);

// Reports nothing: every failure is logged, and the next cycle tries again.
void move_deferred_passkeys(lib::App& app);

}  // namespace zolvet::vault
