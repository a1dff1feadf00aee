/*
 * Checks the store step that gives a vault row without a key block its first one. One test plants
 * a row full of older values, runs the step and reads the row back to see which columns survive
 * and which start over. The other plants an encrypted item first and expects a refusal that leaves
 * nothing behind. Both take their input from change(), which builds a key and its block without
 * touching the database.
 */
#include "vault/master/first_passphrase_store.h"

#include <gtest/gtest.h>

#include "vault/crypto/vault_rows.h"
#include "vault/session/key_block_writer.h"
#include "vault/session/meta.h"
#include "vault/vault_fixture.h"

namespace zolvet::vault::test {
namespace {

class FirstPassphraseStore : public VaultDbTest {
protected:
    PreparedChange change() {
        SecretBytes key = test_key();
        // The block has to be built before the key is moved into the change, because key.view()
        // can't be relied on afterwards.
        vault_core::VaultKdf block = cheap_block(key.view(), "pass phrase", kWords);
        return new_bootstrap_change(VaultClock::system(), std::string(kVaultId), std::move(block), std::move(key));
    }
    std::int64_t count(std::string_view table) {
        return with_conn([&](sync::Connection& c) {
            return c.query_one<std::int64_t>("SELECT COUNT(*) FROM " + std::string(table));
        });
    }
};

TEST_F(FirstPassphraseStore, CompletesAnUnprotectedRowKeepingItsDeviceSettings) {
    VaultMetaRow existing = meta_row(std::nullopt);
    existing.vault_id = "older-vault";
    existing.bridge_enabled = true;
    existing.bridge_token_hash = "hash";
    existing.passkeys_enabled = false;
    existing.passkey_approval = "browser";
    existing.settings_extra = R"({"lockTimeoutMinutes":5})";
    existing.rev = 7;
    existing.version_ctr = 9;
    existing.server_seq = 3;
    with_conn([&](sync::Connection& c) { insert_vault_meta(c, existing); });

    PreparedChange prepared = change();
    first_passphrase_store_step(db_, kScope, prepared);
    with_conn([&](sync::Connection& c) {
        VaultMetaRow row = *load_vault_meta(c, kScope);
        EXPECT_EQ(row.vault_id, kVaultId);
        EXPECT_TRUE(row.bridge_enabled);
        EXPECT_EQ(row.bridge_token_hash, "hash");
        EXPECT_FALSE(row.passkeys_enabled);
        // From here on the row starts over: the approval mode and extra settings are replaced, rev
        // goes from 7 to 0, version_ctr from 9 to 1, and server_seq from 3 to null.
        EXPECT_EQ(row.passkey_approval, "app");
        EXPECT_EQ(row.settings_extra, "{}");
        EXPECT_EQ(row.rev, 0);
        EXPECT_EQ(row.version_ctr, 1);
        EXPECT_EQ(row.server_seq, std::nullopt);
        EXPECT_EQ(vault_core::vault_device_get(c, "migrated_from"), kVaultId);
        verify_written_kdf(c, kScope, prepared.kdf);
    });
    EXPECT_EQ(count("outbox"), 1);
    // The refusal comes from the row, which now holds a block, and it must not queue a second
    // record.
    EXPECT_EQ(error_of([&] { first_passphrase_store_step(db_, kScope, prepared); }), "master_already_set");
    EXPECT_EQ(count("outbox"), 1);
}

TEST_F(FirstPassphraseStore, RefusesAScopeWithEncryptedItemsAndWritesNothing) {
    with_conn([&](sync::Connection& c) {
        insert_vault_meta(c, meta_row(std::nullopt));
        add_item(c, "sealed", false, true);
    });
    EXPECT_EQ(error_of([&] { first_passphrase_store_step(db_, kScope, change()); }), "vault_key_missing");
    EXPECT_EQ(count("outbox"), 0);
    // A successful run writes migrated_from to vault_device, so a refused one must leave that
    // table empty too.
    EXPECT_EQ(count("vault_device"), 0);
    with_conn([&](sync::Connection& c) { EXPECT_EQ(load_vault_meta(c, kScope)->kdf, std::nullopt); });
}

}  // namespace
}  // namespace zolvet::vault::test
