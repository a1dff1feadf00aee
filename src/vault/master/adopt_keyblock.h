// Taking over a key block that another device re-keyed: the staged meta
// record's block is opened with the secret the user typed, its descent from
// this vault's key is proved, and in one transaction the meta row takes the
// block and the merged settings, every item is sealed again under the new
// key, the queued item changes are queued again under it and the queued meta
// record is replaced. Called by the unlock (no open key) and by
// vault_adopt_rekey (the open key). Runs on a connection inside the
// account-database accessor; the caller holds the vault session's lock.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/secret_bytes.h"
#include "sync/db/sqlite.h"
#include "sync/db/sync_db.h"
#include "vault/crypto/open.h"

namespace zolvet::vault {

inline constexpr std::string_view kRekeyUnlockOldFirst = "vault_rekey_unlock_old_first";
inline constexpr std::string_view kRemoteSettingsDoNotOpen = "remote settings do not open";

// The new data key, or nullopt when there is nothing to adopt (no key block,
// nothing staged, the same key, an older or version-1 block, or a secret
// that does not open the staged block). Throws "vault_not_protected" (no
// meta row), the staged payload's parser text, the staged block's refusal
// code, "vault_rekey_unverified", "vault_rekey_unlock_old_first",
// "remote settings do not open", or a database text; a failure changes
// nothing.
//
// `opening`: the staged block already opened with `secret` (see
// open_staged_keyblock); used when it is still the block staged, so the
// derivation, which may take many seconds at a block's highest costs, runs
// before the database is taken, like the derivations of the local block.
struct StagedBlockOpening {
    std::string block_text;                       // the staged block, compact
    std::optional<vault_core::OpenedKey> opened;  // nullopt: the secret opens none of its wraps
};
std::optional<SecretBytes> adopt_remote_keyblock(sync::Connection& conn, std::string_view scope,
                                                 std::string_view secret,
                                                 std::optional<std::span<const std::byte>> current_key,
                                                 std::optional<StagedBlockOpening> opening = std::nullopt);

// Reads the staged block adopt_remote_keyblock would take over in one short
// hold of the account database and opens it with `secret` after the hold.
// nullopt: nothing staged to open (the adopt decides as without it). Never
// fails: whatever cannot be read is left to the adopt.
std::optional<StagedBlockOpening> open_staged_keyblock(sync::SyncDb& db, std::string_view secret);

}  // namespace zolvet::vault
