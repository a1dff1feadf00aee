// An account database with the full schema in a temporary folder, the
// SyncDb handle over it, and key blocks whose wraps use the cheapest costs a
// wrap may have, so tests that open keys stay fast.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/test_support.h"
#include "sync/db/boot.h"
#include "sync/db/sync_db.h"
#include "vault/crypto/keyblock.h"
#include "vault/crypto/wire.h"
#include "vault/crypto/wrap.h"
#include "vault/session/rows.h"

namespace zolvet::vault::test {

using zolvet::test::error_of;

inline constexpr std::string_view kScope = "vault:local";
inline constexpr std::string_view kVaultId = "0191d3a4-5b6c-4d8e-9f00-112233445566";
inline constexpr vault_core::WrapCost kCheapCost{8, 1, 1};

class VaultDbTest : public ::testing::Test {
protected:
    VaultDbTest()
        : db_(sync::SyncDbState{dir_.path() / "zolvet.db", std::nullopt,
                                sync::open_sync_connection(dir_.path() / "zolvet.db")}) {}

    sync::Connection& conn() { return (*db_.slot().lock())->conn; }

    template <class F>
    auto with_conn(F&& fn) {
        return sync::with_sync_conn(db_, std::forward<F>(fn));
    }

    zolvet::test::TempDir dir_;
    sync::SyncDb db_;
};

// A fixed 32-byte data key.
inline SecretBytes test_key(std::uint8_t fill = 7) {
    SecretBytes key(32);
    for (auto& b : key.span()) b = std::byte{fill};
    return key;
}

// A version-1 block wrapping `key` under "pass" = passphrase and
// "recovery" = words, at `cost`.
inline vault_core::VaultKdf cheap_block(std::span<const std::byte> key, std::string_view passphrase,
                                        std::string_view words, vault_core::WrapCost cost = kCheapCost) {
    vault_core::VaultKdf block;
    block.key_check = vault_core::compute_key_check(kVaultId, key);
    block.updated_at = "2026-12-17T10:00:00Z";
    auto wrap = [&](std::string_view kind, std::string_view secret) {
        return vault_core::seal_wrap(1, 1, kVaultId, kind, secret, key, cost, "2026-12-17T10:00:00Z",
                                     vault_core::random_salt(), vault_core::random_nonce());
    };
    vault_core::set_wrap(block, "pass", wrap("pass", passphrase));
    vault_core::set_wrap(block, "recovery", wrap("recovery", words));
    return block;
}

// A meta row of the scope with its defaults and the given kdf text.
inline VaultMetaRow meta_row(std::optional<std::string> kdf) {
    VaultMetaRow row;
    row.workspace_id = std::string(kScope);
    row.vault_id = std::string(kVaultId);
    row.version = 2;
    row.kdf = std::move(kdf);
    row.sync_default = "on";
    row.passkeys_enabled = true;
    row.passkey_approval = "app";
    row.settings_extra = "{}";
    row.updated_at = 1;
    row.version_ctr = 1;
    return row;
}

inline void add_item(sync::Connection& conn, std::string_view id, bool deleted, bool with_data) {
    conn.execute(
        "INSERT INTO vault_items (id, workspace_id, vault_id, item_type, name, created_at, nonce, data, updated_at, "
        "deleted) VALUES (?1, ?2, ?3, 'note', 'n', 'now', ?4, ?5, 1, ?6)",
        id, kScope, kVaultId, with_data ? std::optional<std::string>("n") : std::nullopt,
        with_data ? std::optional<std::string>("d") : std::nullopt, deleted);
}

inline const std::string kWords =
    "abandon ability able about above absent absorb abstract absurd abuse access accident";

}  // namespace zolvet::vault::test
