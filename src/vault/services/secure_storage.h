// Secret text values that extensions keep per account, extension and key, as
// internal vault items (type "custom", sync mode "off": they never leave the
// device). Values kept by older versions in the system credential store move
// into the vault on first read; on Linux there is no such store.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/secret_bytes.h"
#include "vault/session/vault_state.h"

namespace zolvet::sync {
class Connection;
class SyncDb;
}  // namespace zolvet::sync

namespace zolvet::vault {

inline constexpr std::size_t kSecureStorageCap = 256;
inline constexpr std::string_view kLegacyService = "zolvet-ext";

struct SecretRef {
    std::string account;  // the account id, "_local" for the signed-out data
    std::string extension;
    std::string key;
};

// The first n bytes of SHA-256(label 0x00 part1 0x00 ... partN 0x00) as hex.
std::string secret_digest_hex(std::string_view label, const std::vector<std::string_view>& parts, std::size_t n);
// "__secret_" + 8 hex + "_": every key of one account and extension.
std::string secret_group_prefix(const SecretRef& ref);
// The group prefix + 32 hex: 50 characters.
std::string secret_item_name(const SecretRef& ref);

// The secret store of older versions. Errors are texts, never thrown.
class LegacyKeychain {
public:
    struct Read {
        std::optional<std::string> value;  // absent when there is no entry
        std::optional<std::string> error;
    };
    virtual ~LegacyKeychain() = default;
    virtual Read read_old_entry(std::string_view service, std::string_view user) = 0;
    // None when done (also when there was no entry), else the error text.
    virtual std::optional<std::string> delete_old_entry(std::string_view service, std::string_view user) = 0;
};
// This platform's: no old store exists, so every read is absent and every delete done.
LegacyKeychain& platform_legacy_keychain();

// The ref of the account whose database is open now ("_local" when none, or
// for the signed-out data).
SecretRef secret_ref_for(sync::SyncDb& db, std::string extension, std::string key);

// The command bodies: value or null; null; null.
Json run_secure_storage_get(VaultState& state, sync::SyncDb& db, const SecretRef& ref, LegacyKeychain& keychain);
Json run_secure_storage_set(VaultState& state, sync::SyncDb& db, const SecretRef& ref, std::string_view value);
Json run_secure_storage_delete(VaultState& state, sync::SyncDb& db, const SecretRef& ref, LegacyKeychain& keychain);

}  // namespace zolvet::vault
