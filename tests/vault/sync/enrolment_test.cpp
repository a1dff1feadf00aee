/*
 * Tests moving a vault into a sync scope and out again, and the two steps that judge what the
 * cloud says about a vault. The enrolment tests run against the fixture's database and build up
 * the vault_meta row, the migrated_from marker and the items through with_conn, so each check sees
 * what the earlier steps left behind. Reading a cloud answer needs no database, while weighing one
 * compares it with the rows on the device.
 */
#include "vault/sync/enrolment.h"

#include <gtest/gtest.h>

#include "vault/crypto/vault_rows.h"
#include "vault/session/meta.h"
#include "vault/sync/cold_start.h"
#include "vault/vault_fixture.h"

namespace zolvet::vault::test {
namespace {

class Enrolment : public VaultDbTest {
protected:
    std::string enrollable() {
        return with_conn([](sync::Connection& c) { return read_enrollable_vault_id(c); });
    }
    // Built from key_, the same key the transaction test hands to enroll_vault_scope, so the
    // stored block and the key belong together.
    std::string kdf_text() {
        return to_compact(vault_core::serialize_vault_kdf(cheap_block(key_.view(), "pw", kWords)));
    }
    SecretBytes key_ = test_key(3);
};

TEST_F(Enrolment, ChecksRunInOrder) {
    // Each step supplies only what the previous error complained of, which pins the order: no
    // vault_meta row, then a row with a null kdf, then a missing marker.
    EXPECT_EQ(error_of([&] { enrollable(); }), "vault_locked");
    with_conn([&](sync::Connection& c) { insert_vault_meta(c, meta_row(std::nullopt)); });
    EXPECT_EQ(error_of([&] { enrollable(); }), "vault_not_protected");
    with_conn([&](sync::Connection& c) { c.execute("UPDATE vault_meta SET kdf = ?1", kdf_text()); });
    EXPECT_EQ(error_of([&] { enrollable(); }), "vault_not_migrated");
    // A marker that is merely present does not pass; its value has to equal the id of this vault.
    with_conn([](sync::Connection& c) { vault_core::vault_device_set(c, "migrated_from", "another"); });
    EXPECT_EQ(error_of([&] { enrollable(); }), "vault_not_migrated");
    with_conn([](sync::Connection& c) { vault_core::vault_device_set(c, "migrated_from", kVaultId); });
    EXPECT_EQ(enrollable(), kVaultId);
}

TEST_F(Enrolment, TheTransactionMovesTheVaultAndQueuesWhatSyncs) {
    with_conn([&](sync::Connection& c) {
        insert_vault_meta(c, meta_row(kdf_text()));
        vault_core::vault_device_set(c, "migrated_from", kVaultId);
        add_item(c, "on", false, true);
        add_item(c, "gone", true, false);
        // With sync_mode off this row still changes scope but is not queued, hence one queued
        // entry against two moved items below.
        c.execute("UPDATE vault_items SET sync_mode = 'off' WHERE id = 'gone'");
    });
    auto enrol = [&](std::string_view scope) {
        return with_conn([&](sync::Connection& c) { return enroll_vault_scope(c, scope, key_.view()); });
    };
    EnrolledScope first = enrol("vault:u1");
    EXPECT_EQ(std::make_tuple(first.vault_id, first.queued, first.left_scope),
              std::make_tuple(std::string(kVaultId), std::int64_t(1), std::optional<std::string>()));
    EXPECT_EQ(with_conn([](sync::Connection& c) {
                  return c.query_one<std::int64_t>("SELECT COUNT(*) FROM vault_items WHERE workspace_id = 'vault:u1'");
              }),
              2);

    // Enrolling again without leaving first is allowed, and the scope left behind is reported to
    // the caller.
    EnrolledScope moved = enrol("vault:u2");
    EXPECT_EQ(moved.left_scope, std::optional<std::string>("vault:u1"));
    // A row still in the old scope in any of the three tables would add a second name to the
    // joined text, so equality with one name proves that everything moved, queued entries
    // included.
    auto scopes = with_conn([](sync::Connection& c) {
        return c.query_one<std::string>(
            "SELECT group_concat(DISTINCT workspace_id) FROM (SELECT workspace_id FROM vault_items UNION ALL "
            "SELECT workspace_id FROM vault_meta UNION ALL SELECT workspace_id FROM outbox)");
    });
    EXPECT_EQ(scopes, "vault:u2");

    std::optional<std::string> left = with_conn([](sync::Connection& c) { return disenroll_vault_scope(c); });
    EXPECT_EQ(left, std::optional<std::string>("vault:u2"));
    // Leaving twice is harmless: the second call has no scope to report and returns an empty
    // optional.
    EXPECT_FALSE(with_conn([](sync::Connection& c) { return disenroll_vault_scope(c); }));
}

TEST(CloudMetaAnswer, ReadsOnlyWhatHasItsType) {
    struct Case {
        std::string_view reply;
        bool found;
        std::optional<std::string> vault_id;
        std::optional<std::int64_t> version;
    };
    // Fields are judged one by one, so a bad one does not spoil the rest. 1.0 is not an integer,
    // 9223372036854775808 is one past the int64 maximum, and -9223372036854775808 is the minimum
    // and still fits.
    const Case cases[] = {
        {R"({"found":true,"vault_id":"v","version":3})", true, "v", 3},
        {R"({"found":"true","vault_id":5,"version":1.0})", false, std::nullopt, std::nullopt},
        {R"({"found":1,"version":9223372036854775808})", false, std::nullopt, std::nullopt},
        {R"({"found":true,"version":-9223372036854775808})", true, std::nullopt, INT64_MIN},
        {R"([true])", false, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        CloudMetaAnswer a = read_cloud_meta_answer(parse_strict(c.reply));
        EXPECT_EQ(std::make_tuple(a.found, a.vault_id, a.version), std::make_tuple(c.found, c.vault_id, c.version));
    }
}

TEST_F(Enrolment, ColdStartProbeWeighsTheDeviceRows) {
    auto weigh = [&](const std::optional<CloudMetaAnswer>& answer) {
        return with_conn([&](sync::Connection& c) { return weigh_cold_start(c, answer).decision; });
    };
    CloudMetaAnswer found{true, "cloud-vault", std::string(R"({"v":1})"), std::nullopt, std::nullopt};
    CloudMetaAnswer newer = found;
    newer.payload = R"({"v":1,"kdf":{"v":3}})";
    CloudMetaAnswer no_id = found;
    no_id.vault_id = "";
    // No answer at all and an answer that says no are kept apart: the first gives offline, the
    // second not_found.
    EXPECT_EQ(weigh(std::nullopt), "offline");
    EXPECT_EQ(weigh(CloudMetaAnswer{}), "not_found");
    EXPECT_EQ(weigh(no_id), "offline");
    EXPECT_EQ(weigh(found), "found");
    EXPECT_EQ(weigh(newer), "update_required");

    with_conn([](sync::Connection& c) { insert_vault_meta(c, meta_row(std::nullopt)); });
    EXPECT_EQ(weigh(found), "found");  // another vault, nothing encrypted in it
    // One item in the local vault turns the same cloud answer from found into conflict.
    with_conn([](sync::Connection& c) { add_item(c, "secret", false, true); });
    EXPECT_EQ(weigh(found), "conflict");
    // When the cloud holds the very vault this device has, the result is not_found even though the
    // item is still there.
    CloudMetaAnswer same = found;
    same.vault_id = std::string(kVaultId);
    EXPECT_EQ(weigh(same), "not_found");
}

}  // namespace
}  // namespace zolvet::vault::test
