// The records a re-key leaves in the key-derivation block: PrevKey (the
// older data key sealed under the newer one) and ChainLink (the proof, made
// with the older key, that the newer key descends from it). This file holds
// their JSON forms; making, checking and walking them belongs to the re-key
// chain code. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"

namespace zolvet::vault_core {

struct PrevKey {
    std::uint64_t from = 0;  // epoch of the key sealed here (the older key)
    std::uint64_t to = 0;    // epoch of the key that seals it
    std::string nonce;       // Base64 of 12 bytes
    std::string ct;          // Base64 of the 32-byte key + 16-byte tag
    std::optional<std::string> at;  // UTC time text of the re-key; omitted when none
};

struct ChainLink {
    std::uint64_t from = 0;   // epoch of the older key, whose holder made the proof
    std::uint64_t epoch = 0;  // epoch of the newer key
    std::string key_check;    // key check of the newer key
    std::string proof;        // Base64 of the 32-byte HMAC-SHA-256 proof
};

// Read from the object form (unknown members ignored) or the array form
// ([from, to, nonce, ct] or [.., at] / [from, epoch, keyCheck, proof]).
// Throw JsonReadError (vault_core/json_detail.h) describing the refusal.
PrevKey read_prev_key(const Json& value);
ChainLink read_chain_link(const Json& value);

// The object form, members in their fixed order; `at` only when set.
Json to_json(const PrevKey& record);
Json to_json(const ChainLink& record);

}  // namespace zolvet::vault_core
