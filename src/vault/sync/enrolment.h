// Putting this device's vault into the account's cloud sync and taking it
// out again. Enrolment checks that the vault is set up, protected and
// unlocked, asks the cloud whether the account holds a vault already (and
// refuses another vault), then in one transaction moves the vault's rows
// into the account scope ("vault:" + user id) and hands every item that
// syncs to the outbox. Disenrolment moves the rows back to "vault:local"
// without contacting the cloud.
//
// The connection functions run inside the account-database accessor; the
// commands run as tasks and hold no lock across the cloud request. Lock
// order: the vault session, then the account database.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json.h"
#include "sync/db/sqlite.h"
#include "sync/db/sync_db.h"
#include "vault/session/vault_state.h"

namespace zolvet::lib {
class App;
}

namespace zolvet::vault {

struct VaultEnrollResult {
    std::string scope_id;
    std::string vault_id;
    bool adopted_remote_vault_id = false;  // never: another cloud vault is refused instead
};
// {scopeId, vaultId, adoptedRemoteVaultId}
Json to_json(const VaultEnrollResult& result);

// The vault id of the device's vault scope. Throws "vault_locked" (no meta
// row), "vault_not_protected" (no key block), "vault_not_migrated" (the
// migrated_from marker names another vault or none) or a database text.
std::string read_enrollable_vault_id(sync::Connection& conn);

struct EnrolledScope {
    std::string vault_id;
    std::int64_t queued = 0;
    // The account scope the vault left (enrolled before under another user
    // id): its sync task must stop once the transaction has committed.
    std::optional<std::string> left_scope;
};

// The checks of read_enrollable_vault_id again, then in one transaction:
// a link to another account scope is cut first (rows back to "vault:local",
// its queue, cloud sequence numbers, pull cursor and staged rows dropped),
// the rows of "vault:local" move into `account_scope`, scope_id and
// enrolled_at are written and every live item that syncs is queued (with
// the meta record again after a cut). A failure commits nothing.
EnrolledScope enroll_vault_scope(sync::Connection& conn, std::string_view account_scope,
                                 std::span<const std::byte> data_key);

// Moves the device scope's rows back to "vault:local" and deletes scope_id
// and last_synced_at in one transaction. Answers the scope the vault left
// (nullopt when it was "vault:local" already).
std::optional<std::string> disenroll_vault_scope(sync::Connection& conn);

// The commands' bodies.
boost::asio::awaitable<Json> enroll_vault_sync(lib::App& app, VaultState& state, std::string user_id);
void disenroll_vault_sync(lib::App& app, sync::SyncDb& db);

}  // namespace zolvet::vault
