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

#include "core/json.h"
#include "sync/db/sqlite.h"
#include "vault/crypto/rekey_chain.h"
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
};

RemoteKeyblockVerdict classify_remote_keyblock(std::string_view vault_id, const Json& local_block,
                                               const vault_core::HeldKeys& held, const Json& remote_block,
                                               bool own_rekey_queued);

// The staged record's settings, opened with the first held key that opens
// them; nullopt when none does.
std::optional<Json> open_remote_settings(const vault_core::HeldKeys& held, std::string_view vault_id,
                                         const vault_core::MetaPayload& payload);

// "pending" (locked: a newer block waits), "verified" or "unverified"
// (unlocked), or nullopt. Throws the database's text and held_vault_keys'.
std::optional<std::string> staged_rekey_state(sync::Connection& conn, std::string_view scope,
                                              std::optional<std::span<const std::byte>> current_key);

}  // namespace zolvet::vault_sync
