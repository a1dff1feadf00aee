// A new key epoch: building the key block of a re-key from the current block
// (new wraps, the old key sealed under the new one, the proof linking them),
// and moving items sealed under older held keys onto the current key.
//
// Pure functions: the caller supplies every random byte and the time, and
// stores the results. Any thread. Key copies are wiped when released.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/secret_bytes.h"
#include "vault/crypto/gcm.h"
#include "vault/crypto/keyblock.h"
#include "vault/crypto/rekey_chain.h"

namespace zolvet::vault_core {

inline constexpr std::string_view kRekeyBadRandomness = "rekey_bad_randomness";
inline constexpr std::string_view kSweepItemUnreadable = "sweep_item_unreadable:";
inline constexpr std::string_view kRekeyEpochExhausted = "rekey_epoch_exhausted";

// What a re-key needs from the system's random source and clock.
struct RekeyMaterial {
    std::string rekey_time;  // UTC time text
    SecretBytes key;         // the new 32-byte data key
    std::array<std::byte, kSaltSize> pass_wrap_salt{};
    std::array<std::byte, kSaltSize> recovery_wrap_salt{};
    std::array<std::byte, kNonceSize> pass_wrap_nonce{};
    std::array<std::byte, kNonceSize> recovery_wrap_nonce{};
    std::array<std::byte, kNonceSize> prev_key_nonce{};
};

struct RekeyedKdf {
    VaultKdf block;
    SecretBytes key;  // equals the material's key
};

// The block of the next epoch: version 2, new pass and recovery wraps (other
// wrap kinds are not carried over), the current key sealed as a PrevKey and a
// ChainLink proving descent appended to the old lists. The caller's block is
// not changed. Throws Error: "rekey_wrong_key", "rekey_bad_randomness",
// "rekey_epoch_exhausted" (the block is at the largest epoch), the
// texts of seal_wrap, "cipher init failed: <detail>", "prev encryption failed".
RekeyedKdf build_rekeyed_kdf(std::string_view vault_id, const VaultKdf& block, std::span<const std::byte> current_key,
                             std::string_view pass_secret, std::string_view recovery_secret, WrapCost cost,
                             const RekeyMaterial& material);

struct OpenedItem {
    Json meta;
    std::uint64_t epoch = 0;  // epoch of the held key that opened it
    Json data;
};

// Tries the held keys in order; nullopt when none opens both parts.
std::optional<OpenedItem> open_item_with_held_keys(const HeldKeys& held, std::string_view vault_id,
                                                   std::string_view item_id, std::string_view n, std::string_view c,
                                                   std::string_view mn, std::string_view mc);

struct ResealItem {
    std::string id;
    std::string payload;  // the stored item wire payload
    std::array<std::byte, kNonceSize> data_nonce{};
    std::array<std::byte, kNonceSize> meta_nonce{};
};

// One entry per item: the new payload under the first (current) held key,
// or nullopt when the item needs no change (already current, or removed).
// Either every item is handled or the call throws Error
// "sweep_item_unreadable:<id>" (or a sealing error) and returns nothing.
std::vector<std::optional<std::string>> reseal_items(std::string_view vault_id, const HeldKeys& held,
                                                     std::span<const ResealItem> items);

}  // namespace zolvet::vault_core
