// The re-key chain: the associated data of previous keys, the re-key proofs,
// walking a key block's chain back to every older key it still reaches,
// deciding whether a received block descends from keys this device holds,
// the ordered list of held keys, and the pruning of old previous keys.
//
// Pure functions of their arguments (no storage, clock or randomness); any
// thread. Key checks and proofs are compared in constant time; every key
// copy lives in SecretBytes and is wiped when released.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/secret_bytes.h"
#include "vault/crypto/keyblock.h"

namespace zolvet::vault_core {

inline constexpr std::string_view kRekeyWrongKey = "rekey_wrong_key";
inline constexpr std::string_view kRekeyChainBroken = "vault_rekey_chain_broken";
inline constexpr std::string_view kRekeyUnverified = "vault_rekey_unverified";
// A previous key older than this (seconds) is dropped by prune_prev_keys.
inline constexpr std::int64_t kPrevKeyMaxAgeSecs = 2'592'000;

// One key this device can open vault payloads with.
struct HeldKey {
    std::uint64_t epoch = 0;
    SecretBytes key;  // 32 bytes
};
// Newest first (descending epoch).
using HeldKeys = std::vector<HeldKey>;

// label 0x1F vault id 0x1F from 0x1F to (epochs in decimal).
std::string prev_key_aad(std::string_view vault_id, std::uint64_t from, std::uint64_t to);

// Base64 of HMAC-SHA-256, keyed with the older key, over
// label 0x1F vault id 0x1F from 0x1F epoch 0x1F key check.
std::string rekey_proof(std::span<const std::byte> older_key, std::string_view vault_id, std::uint64_t from,
                        std::uint64_t epoch, std::string_view key_check);

// The block carries a valid link from `from` to its current epoch.
bool chain_link_verifies(std::string_view vault_id, std::span<const std::byte> older_key, std::uint64_t from,
                         const VaultKdf& block);

// `block_key` is the block's key and the block links to it from (from, older key).
bool block_descends_from(std::string_view vault_id, std::span<const std::byte> older_key, std::uint64_t from,
                         const VaultKdf& block, std::span<const std::byte> block_key);

// A held key of that epoch has this key check.
bool key_check_matches(const HeldKeys& held, std::string_view vault_id, std::uint64_t epoch, std::string_view key_check);

// Appends, then sorts stably by epoch, largest first.
void add_held_key(HeldKeys& held, std::uint64_t epoch, SecretBytes key);

// The given key at the block's current epoch, then every older key its chain
// reaches, in descending epoch order. Throws Error "rekey_wrong_key" (the
// key is not the block's) or "vault_rekey_chain_broken"; no partial result.
HeldKeys walk_rekey_chain(std::string_view vault_id, const VaultKdf& block, std::span<const std::byte> key);

// For a block that uses no held key: false when its link starts at the newest
// held epoch (to a newer one); true when it starts at the second-newest and
// ends at the newest epoch number (a rival re-key from the same epoch).
// Throws Error "vault_rekey_unverified" otherwise (also for no held keys).
bool verify_rekey_link(std::string_view vault_id, const HeldKeys& held, const VaultKdf& block);

// A copy of the block without the previous keys whose `at` lies at least 30
// days before `now` (seconds since the epoch), with updatedAt = now_text;
// nullopt when none is due.
std::optional<VaultKdf> prune_prev_keys(const VaultKdf& block, std::int64_t now, std::string_view now_text);

}  // namespace zolvet::vault_core
