// Which vault scope this device syncs, the gate the push drain asks before
// every push of that scope (data of a newer build is held back), the two
// newer-build tests of meta data, and the rescue of a protected vault left
// under "vault:local" after the device got an account scope.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/json.h"
#include "sync/db/sqlite.h"
#include "vault/crypto/newer_build.h"

namespace zolvet::sync {
class SyncDb;
}

namespace zolvet::vault_sync {

struct VaultSyncGate {
    enum class Kind { Ready, UpdateRequired, Hold, Failed };
    Kind kind = Kind::Ready;
    std::set<std::string> held;  // Hold: never empty
    bool meta_waits_for_rekey = false;  // Hold: "__meta__" is held for a re-key made elsewhere, not for an update
    std::string error;           // Failed: the database's text
};

// The `vault_id` and `kdf` of the scope's vault_meta row; nullopt without one.
std::optional<vault_core::MetaRowFields> load_meta_fields(sync::Connection& conn, std::string_view scope);

// The device's vault scope under the account-database lock (no account
// check). Throws the accessor's "sync db lock poisoned" / "sync db
// unavailable (failed to open or locked)".
std::string with_sync_db_device_vault_scope(sync::SyncDb& db);

// Never throws: a database failure is Failed with its text.
VaultSyncGate vault_scope_sync_gate(sync::Connection& conn);

// The key block's v is a non-negative integer above 2. No row, no block or
// a text that is not JSON: false.
bool meta_kdf_is_newer(const std::optional<vault_core::MetaRowFields>& meta);
// The `payload` member is a meta wire payload of a newer build.
bool meta_payload_is_newer(const Json& reply);

// Moves a protected vault from "vault:local" into `scope` (one transaction)
// unless the scope already holds a protected vault of its own. Throws the
// database's text.
void rescue_local_vault(sync::Connection& conn, std::string_view scope);

}  // namespace zolvet::vault_sync
