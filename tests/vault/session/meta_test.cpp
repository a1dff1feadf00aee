/*
 * Exercises the stored meta row of a vault scope: a full overwrite on insert, a partial update of
 * its counters, and a commit that creates the row when there is none. Whole rows are compared
 * through their JSON form, so a change in one member is enough to fail.
 */
#include "vault/session/meta.h"

#include <gtest/gtest.h>

#include "vault/crypto/vault_rows.h"
#include "vault/vault_fixture.h"

namespace zolvet::vault::test {
namespace {

class VaultMeta : public VaultDbTest {};

TEST_F(VaultMeta, InsertOverwritesEveryColumnAndRefusesBadJsonBeforeWriting) {
    with_conn([&](sync::Connection& c) {
        VaultMetaRow row = meta_row("null");  // null is JSON: accepted
        row.server_seq = 9;
        insert_vault_meta(c, row);
        // The second insert has to clear the 9 written before; a merge that skipped empty values
        // would leave it.
        row.server_seq = std::nullopt;
        row.rev = 4;
        insert_vault_meta(c, row);
        EXPECT_EQ(to_json(*load_vault_meta(c, kScope)), to_json(row));

        VaultMetaRow bad = row;
        bad.settings_extra = "[]";
        EXPECT_EQ(error_of([&] { insert_vault_meta(c, bad); }),
                  "vault_meta.settings_extra must be a JSON object (its DEFAULT is '{}'), got: []");
        bad = row;
        bad.kdf = "{";
        // Only the start is compared, since the parser's own words follow.
        EXPECT_EQ(error_of([&] { insert_vault_meta(c, bad); }).rfind("vault_meta.kdf is not valid JSON: ", 0), 0u);
        // Both refusals came before any write, so the stored row is unchanged.
        EXPECT_EQ(to_json(*load_vault_meta(c, kScope)), to_json(row));
    });
}

TEST_F(VaultMeta, CountersMoveOnlyWhenGiven) {
    with_conn([&](sync::Connection& c) {
        update_vault_meta_counters(c, kScope, 5, 6);  // no row: fine
        insert_vault_meta(c, meta_row(std::nullopt));
        // An absent counter keeps its stored value: version_ctr stays 1 while server_seq becomes
        // 6.
        update_vault_meta_counters(c, kScope, std::nullopt, 6);
        update_vault_meta_counters(c, kScope, std::nullopt, std::nullopt);
        VaultMetaRow row = *load_vault_meta(c, kScope);
        EXPECT_EQ(row.version_ctr, 1);
        EXPECT_EQ(row.server_seq, 6);
    });
}

TEST_F(VaultMeta, CommitCreatesTheFreshRowOnceWithItsDeviceMarkers) {
    with_conn([&](sync::Connection& c) {
        EXPECT_FALSE(load_vault_meta(c, kScope).has_value());
        VaultMetaRow first = commit_vault_meta(c, kScope);
        EXPECT_EQ(first.vault_id.size(), 36u);
        // In a UUID of 36 characters, index 14 holds the version digit: 8 + 1 + 4 + 1 characters
        // come before it.
        EXPECT_EQ(first.vault_id[14], '4');
        EXPECT_EQ(first.version, 2);
        EXPECT_EQ(first.kdf, std::nullopt);
        EXPECT_EQ(first.sync_default, "on");
        EXPECT_TRUE(first.passkeys_enabled);
        EXPECT_EQ(first.settings_extra, "{}");
        EXPECT_EQ(first.version_ctr, 1);
        EXPECT_EQ(vault_core::vault_device_get(c, "migrated_from"), first.vault_id);

        // With the markers removed, a second commit that wrote them again would be noticed.
        c.execute("DELETE FROM vault_device");
        VaultMetaRow second = commit_vault_meta(c, kScope);
        EXPECT_EQ(to_json(second), to_json(first));
        EXPECT_EQ(vault_core::vault_device_get(c, "migrated_from"), std::nullopt);  // nothing written
    });
}

}  // namespace
}  // namespace zolvet::vault::test
