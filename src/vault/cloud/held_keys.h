// The keys this device holds for its vault scope (the current key and every
// older key the local key block's chain reaches), and how a key block staged
// from another device stands against them: the verdicts the staging apply
// acts on and the re-key state the status reports.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "sync/db/sqlite.h"
#include "vault/crypto/keyblock.h"
#include "vault/crypto/rekey_chain.h"
#include "vault/crypto/vault_rows.h"
#include "vault/crypto/wire.h"

namespace zolvet::vault_sync {

// Newest first. Throws "vault_not_protected" without a meta row, the key
// block's refusal code, or the database's text. A chain that does not walk
// is logged and leaves the current key alone at the block's epoch.
vault_core::HeldKeys held_vault_keys(sync::Connection& conn, std::string_view scope,
                                     std::span<const std::byte> current_key);

// A queued meta upsert of the scope carries a key block with this keyCheck.
// Entries that do not read are passed over.
bool queued_meta_has_key_check(sync::Connection& conn, std::string_view scope, std::string_view key_check);

enum class RemoteKeyblockVerdict {
    Same = 0,        // the same key as the local block
    Held = 1,        // a key this device holds already (or an older one)
    Verified = 2,    // a re-key descending from the held keys
    Unverified = 3,  // newer, but its descent does not check
    Undecided = 4,   // a block is missing or does not read
    Outranked = 5,   // another device's re-key of this device's epoch, from the same key, that loses to ours
};

// Whether key block `a` ranks above `b`: the higher effective epoch, then
// the later updatedAt, then the greater keyCheck (both byte for byte). Two
// re-keys of one epoch made from one key on two devices thus have one
// winner, which every device computes alike from the two blocks alone.
bool keyblock_outranks(const vault_core::VaultKdf& a, const vault_core::VaultKdf& b);

// A re-key of this device's epoch that descends, like this device's own,
// from the key before it is Verified when it outranks the local block and
// Outranked when the local block wins.
RemoteKeyblockVerdict classify_remote_keyblock(std::string_view vault_id, const Json& local_block,
                                               const vault_core::HeldKeys& held, const Json& remote_block);

// The staged meta row that decides for the group (the drain's, the status's
// and the adoption's alike): among the live rows, the newest whose key block
// is a re-key that outranks the local block (v >= 2, another keyCheck);
// without one the newest live row. Null without a live row. A re-key staged
// before an older record that the cloud served after it (another device's
// stale echo) is not hidden behind it.
const vault_core::VaultIncomingRow* deciding_meta_row(const std::vector<vault_core::VaultIncomingRow>& rows,
                                                      const std::optional<vault_core::VaultKdf>& local);

// Whether a staged meta row holds a re-key that outranks the scope's key
// block (see deciding_meta_row); needs no key. While one waits, this
// device's own meta record is not pushed: on a cloud that keeps the last
// write it would bury the re-key under the older key block. Throws the
// database's text.
bool staged_rekey_waits(sync::Connection& conn, std::string_view scope);

// The staged record's settings, opened with the first held key that opens
// them; nullopt when none does.
std::optional<Json> open_remote_settings(const vault_core::HeldKeys& held, std::string_view vault_id,
                                         const vault_core::MetaPayload& payload);

// "pending" (locked: a newer block waits), "verified" or "unverified"
// (unlocked), or nullopt. Throws the database's text and held_vault_keys'.
std::optional<std::string> staged_rekey_state(sync::Connection& conn, std::string_view scope,
                                              std::optional<std::span<const std::byte>> current_key);

}  // namespace zolvet::vault_sync
