// The key-derivation block (VaultKdf), the vault's key envelope, and the
// Wrap record it holds under `wraps`. Plain values that callers copy, change
// and store; every function is pure and may run on any thread.
//
// Stored as JSON (the `kdf` column of the vault meta row, the `kdf` member of
// the meta wire payload). Readers keep members they do not know and write
// them back after the known ones, so a newer build's additions survive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "vault/crypto/kdf_error.h"
#include "vault/crypto/rekey.h"

namespace zolvet::vault_core {

// The three Argon2id costs of a wrap.
struct WrapCost {
    std::uint32_t m_cost_kib = 0;  // memory in KiB
    std::uint32_t t_cost = 0;      // passes
    std::uint32_t p_cost = 0;      // lanes
};

// One wrapped data key. JSON keys in written order: alg, mCostKib, tCost,
// pCost, norm, salt, nonce, ct, createdAt, then any unknown keys as read.
struct Wrap {
    std::string alg;         // "argon2id" is the only value that opens
    WrapCost cost;
    std::string norm;        // "nfc" or "words"
    std::string salt;        // Base64 of 16 bytes
    std::string nonce;       // Base64 of 12 bytes
    std::string ct;          // Base64 of 48 bytes: data key + GCM tag
    std::string created_at;  // UTC time text, stored and copied only
    Json extra = Json::object();  // unknown keys, in input order
};

// Throws JsonReadError (vault_core/json_detail.h) when the value is not an
// object, lacks one of the nine keys, or holds a value of the wrong type.
Wrap wrap_from_json(const Json& value);
Json wrap_to_json(const Wrap& wrap);

// Block versions: 1 = built from scratch (no epoch in the wrap AAD, no re-key
// chain), 2 = written by a re-key. Above 2 is a newer build's.
inline constexpr std::uint32_t kKdfVersionMax = 2;

struct VaultKdf {
    std::uint32_t v = 1;
    std::string key_check;  // compute_key_check of the block's data key
    std::uint64_t epoch = 1;
    std::string updated_at;  // UTC time text of the last change
    Json wraps = Json::object();  // kind -> wrap JSON, in stored order; read on demand
    std::vector<ChainLink> rekey_proof;  // oldest first; written only when not empty
    std::vector<PrevKey> prev;           // written only when not empty
    Json extra = Json::object();         // unknown keys, in input order

    // The epoch the wraps are bound to: 1 for a version-1 block.
    std::uint64_t current_epoch() const { return v < 2 ? 1 : epoch; }
};

// nullopt for JSON null (the vault has no block yet). Throws KdfError:
//   UpdateRequired "kdf block version <v> is newer than this build (2)",
//   Unsupported "kdf block unparseable: <detail>",
//   Unsupported "kdf block version <v> unsupported",
//   Corrupt "a v1 kdf block cannot carry a re-key chain".
std::optional<VaultKdf> parse_vault_kdf(const Json& value);

// nullopt when `wraps` has no entry of that kind or it is null; throws
// KdfError Corrupt "wrap <kind> unparseable: <detail>". The block is unchanged.
std::optional<Wrap> read_wrap(const VaultKdf& block, std::string_view kind);

// Replaces the entry of that kind where it stands, or appends a new kind.
void set_wrap(VaultKdf& block, std::string_view kind, const Wrap& wrap);

// The JSON form in the fixed key order. Cannot fail with these types.
Json serialize_vault_kdf(const VaultKdf& block);

}  // namespace zolvet::vault_core
