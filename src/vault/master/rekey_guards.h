// The checks a re-key must pass before it may replace the vault's data key:
// nothing of the vault that can still apply waits to be synchronised in
// either direction (staged records that never can, such as a lying cloud's,
// do not count), and (for a synced scope) the user signed in recently with
// a second factor.
// Also the prepare flow's store step that reads the scope under those checks.
// The connection functions run inside the account-database accessor.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.h"
#include "sync/db/sqlite.h"
#include "sync/db/sync_db.h"
#include "vault/crypto/keyblock.h"
#include "vault/session/rows.h"

namespace zolvet::vault {

inline constexpr std::string_view kRekeySyncPending = "rekey_sync_pending";
inline constexpr std::string_view kRekeyReauthRequired = "rekey_reauth_required";
inline constexpr std::string_view kRekeySecondFactorRequired = "rekey_second_factor_required";
inline constexpr std::string_view kVaultRecordsEntity = "vault_records";
// A sign-in counts as recent this long after it happened ...
inline constexpr std::int64_t kRekeyAuthMaxAgeSecs = 480;
// ... and this far in the future (clock skew).
inline constexpr std::int64_t kRekeyAuthMaxSkewSecs = 60;

// The stored block or staged rows come from a newer build.
bool row_requires_update(sync::Connection& conn, const VaultMetaRow& row);
// A stored kdf text as JSON; throws Error with the parser's message.
Json stored_kdf_json(std::string_view text);

// Reads the sign-in token's claims WITHOUT checking its signature. This only
// decides whether the interface should ask the user to sign in again before a
// re-key; the cloud service enforces the real rule. Never use it to grant
// anything else. Throws "rekey_reauth_required" or "rekey_second_factor_required".
void check_rekey_auth(std::optional<std::string_view> token, std::int64_t now);

// Whether staged incoming rows must be applied before a re-key: the
// "__meta__" record (a re-key made elsewhere is adopted first) or an item
// group a drain would apply. An item group that can never apply on this
// device (another vault's row, a newest version no held key opens, no item
// payload) does not hold the re-key: it stays staged and is retried after
// it, as the new key block keeps the old keys reachable. `key`: the
// session's current data key.
bool staged_rows_hold_rekey(sync::Connection& conn, std::string_view scope, std::span<const std::byte> key);

// Staged incoming rows that hold a re-key (above), then for a scope other
// than "vault:local" queued vault records and the sign-in. Throws the codes
// above or a database text.
// The cloud's meta answer, when it gave one (nullopt: no answer, which
// does not hold the re-key back): a key block of the device's synced vault
// at this device's epoch or above, for another key, is a re-key made
// elsewhere that this device has not pulled yet. Re-keying over it would
// give the vault two keys of one epoch: "rekey_sync_pending", pull and
// adopt it first.
void check_cloud_meta_before_rekey(sync::Connection& conn, const std::optional<Json>& reply);

void check_rekey_preconditions(sync::Connection& conn, std::string_view scope, std::span<const std::byte> key,
                               std::optional<std::string_view> token, std::int64_t now);

struct RekeyPrepareState {
    std::string vault_id;
    vault_core::VaultKdf kdf;
    Json stored_kdf;  // the row's kdf text parsed as JSON
    std::string scope;
};

// Under the accessor: scope, meta row ("vault_locked"), newer build
// ("vault_update_required"), key block ("master_not_set" without one), the
// preconditions, then the stored block as JSON; in that order.
RekeyPrepareState rekey_prepare_store_step(sync::SyncDb& db, std::span<const std::byte> key,
                                           std::optional<std::string_view> token, std::int64_t now);

}  // namespace zolvet::vault
