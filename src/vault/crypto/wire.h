// The vault's wire forms: sealing and opening JSON values with AES-256-GCM
// under associated data (aad.h), the random nonces and salts, the item and
// meta payloads that sync between devices, their padding, and the UTC time
// text. Stateless; every function may run on any thread at the same time.
//
// Failures are thrown as zolvet::Error carrying the exact text the vault
// subsystems report (listed per function); nothing is retried or kept.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.h"
#include "vault/crypto/gcm.h"

namespace zolvet::vault_core {

using Nonce = std::array<std::byte, kNonceSize>;
using Salt = std::array<std::byte, kSaltSize>;

// A sealed value: Base64 of the 12-byte nonce (16 characters) and Base64 of
// ciphertext || tag. Always kept as two separate texts.
struct SealedEnvelope {
    std::string nonce;
    std::string ciphertext;
};

// ---- Sealing ---------------------------------------------------------------

// Seals the compact JSON text of `value` under the 32-byte key, the caller's
// fresh nonce and the AAD. The plaintext buffer is wiped on every path.
// Throws Error("encryption failed").
SealedEnvelope vault_encrypt_json(std::span<const std::byte> key, std::string_view aad, const Json& value,
                                  std::span<const std::byte, kNonceSize> nonce);

// Opens an envelope and parses its plaintext, checking in this order:
//   "nonce corrupt: <detail>", "nonce corrupt: wrong length",
//   "ciphertext corrupt: <detail>", "decryption failed",
//   "decrypted payload corrupt: <detail>".
// The plaintext bytes are wiped as soon as the value is built.
Json vault_decrypt(std::span<const std::byte> key, std::string_view aad, std::string_view nonce_text,
                   std::string_view ciphertext_text);

// The vault store's sealing entry: a fresh nonce from random_nonce(), no AAD
// meaning empty. Throws "OS RNG failed: ..." or the sealing error.
SealedEnvelope seal_vault_json(std::span<const std::byte> key, std::optional<std::string_view> aad, const Json& value);

// seal_vault_json with a fresh nonce, then proves the seal: its texts are
// opened again and must give back exactly the plaintext that was sealed.
// nullopt when they do not; throws like seal_vault_json.
std::optional<SealedEnvelope> seal_vault_json_proved(std::span<const std::byte> key, std::string_view aad,
                                                     const Json& value);

// Fresh bytes from the operating system's generator (getrandom);
// throws Error("OS RNG failed: <system detail>").
Nonce random_nonce();
Salt random_salt();
void fill_random(std::span<std::byte> out);

// ---- Payloads --------------------------------------------------------------

// Versions of the wire forms this build reads.
inline constexpr std::int64_t kItemPayloadVersionMax = 2;
inline constexpr std::int64_t kMetaPayloadVersion = 1;

// An object gains (or has replaced) a last member "pad" of spaces so that its
// compact text is a whole multiple of 256 bytes; other values are returned
// unchanged.
Json pad_payload_json(Json value);

// {"v":1|2,"n":..,"c":..,"mn":..,"mc":..}; v is 2 exactly for type "passkey".
std::string build_item_payload(std::string_view n, std::string_view c, std::string_view mn, std::string_view mc,
                               std::string_view item_type);

// The payload of a removed item: {"v":1}.
std::string deleted_item_payload();

struct ItemPayload {
    std::int64_t version = 1;  // 1 or 2
    // All four texts, or none for a fieldless payload (a removed item).
    struct Fields {
        std::string n, c, mn, mc;
    };
    std::optional<Fields> fields;
};

// Throws "vault payload corrupt: <detail>",
// "vault_update_required: payload version <v> is newer than this build",
// "vault payload version unsupported", "vault payload missing <key>".
ItemPayload parse_item_payload(std::string_view text);

// {"v":1,"kdf":<key block as stored>,"sn":..,"sc":..}.
std::string encode_wire_payload(const SealedEnvelope& settings, const Json& key_block);

struct MetaPayload {
    std::string sn;
    std::string sc;
    Json kdf;  // JSON null when absent
};

// Throws "vault meta payload is not JSON: <detail>",
// "vault meta payload missing <key>". The version is not looked at here.
MetaPayload parse_vault_meta_payload(std::string_view text);

// ---- Time text and secrets ---------------------------------------------------

// YYYY-MM-DDTHH:MM:SSZ, proleptic Gregorian, floor division before 1970.
std::string utc_from_unix_secs(std::int64_t secs);

// Seconds since the epoch of a time text (fractions ignored, day not checked
// against the month's length); nullopt for anything else.
std::optional<std::int64_t> parse_utc_timestamp(std::string_view text);

// Removes "privateKey" and "prfSecret" from every object in data["passkeys"].
void strip_passkey_secrets(Json& data);

}  // namespace zolvet::vault_core
