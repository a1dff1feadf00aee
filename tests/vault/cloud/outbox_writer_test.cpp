/*
 * Runs the outbox writer against a real account database in a temporary folder and reads back what
 * it left. Results show in two places: the vault_records rows of the outbox, and the device value
 * under kOversizeItemsKey, a JSON object from item id to payload size. Queued rows build on those
 * before them, so the order of calls within a test decides what folds together.
 */
#include "vault/cloud/outbox_writer.h"

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "sync/db/boot.h"
#include "vault/cloud/meta_record.h"
#include "vault/crypto/aad.h"
#include "vault/crypto/vault_rows.h"
#include "vault/crypto/wire.h"

namespace zolvet::vault_sync {
namespace {

using zolvet::test::error_of;

constexpr std::string_view kScope = "vault:u1";

class OutboxWriter : public ::testing::Test {
protected:
    struct Entry {
        std::string entity_id;
        std::string op;
        std::string fields;
        std::optional<std::int64_t> base_version;
        bool operator==(const Entry&) const = default;
    };
    // Rows come back in seq order, so an index into the result is a position in the queue; the
    // folding and delete tests rely on that.
    std::vector<Entry> entries() {
        std::vector<Entry> out;
        sync::Statement st = conn_.prepare(
            "SELECT entity_id, op, fields, base_version FROM outbox WHERE entity_type = 'vault_records' ORDER BY seq");
        while (st.step()) {
            out.push_back({st.get<std::string>(0), st.get<std::string>(1), st.get<std::string>(2),
                           st.get<std::optional<std::int64_t>>(3)});
        }
        return out;
    }
    std::string oversize() { return vault_core::vault_device_get(conn_, kOversizeItemsKey).value_or("<none>"); }
    void upsert(std::string_view id, std::string_view payload, std::optional<std::int64_t> base) {
        enqueue_vault_record(conn_, kScope, id, kOpUpsert, "vid", payload, base);
    }

    zolvet::test::TempDir dir_;
    sync::Connection conn_ = sync::open_sync_connection(dir_.path() / "zolvet.db");
};

TEST_F(OutboxWriter, TheCapIsNinetyThousandBytesOfPayload) {
    upsert("a", std::string(90'000, 'x'), std::nullopt);
    EXPECT_EQ(entries().size(), 1u);
    // One byte over the cap: no outbox row appears, and the size is noted under the item's id
    // instead. The next try, at 90,002 bytes, replaces the noted number.
    upsert("b", std::string(90'001, 'x'), std::nullopt);
    upsert("b", std::string(90'002, 'x'), std::nullopt);
    EXPECT_EQ(entries().size(), 1u);
    EXPECT_EQ(oversize(), R"({"b":90002})");
    upsert("b", "small", std::nullopt);
    EXPECT_EQ(oversize(), "{}");
    EXPECT_EQ(entries().back().entity_id, "b");
}

TEST_F(OutboxWriter, RemovingAnOversizeEntryMovesTheLastIntoItsPlace) {
    // Removal swaps rather than shifts: taking A out of A, B, C puts C in the first slot. The
    // stored text is compared exactly, so member order matters.
    vault_core::vault_device_set(conn_, kOversizeItemsKey, R"({"A":100000,"B":100001,"C":100002})");
    upsert("A", "small", std::nullopt);
    EXPECT_EQ(oversize(), R"({"C":100002,"B":100001})");
}

TEST_F(OutboxWriter, UpsertsFoldIntoOneKeepingTheOldestBaseVersion) {
    upsert("i", "p1", 4);
    upsert("i", "p2", 5);
    // The latest payload wins while the first base, 4, stays; a later upsert without a base does
    // not clear it. With no vault_meta row planted, key_epoch comes out as 1.
    upsert("i", "p3", std::nullopt);
    std::vector<Entry> got = entries();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].base_version, 4);
    EXPECT_EQ(got[0].fields, R"({"set":{"payload":"p3","vault_id":"vid","key_epoch":1},"unset":[]})");
}

TEST_F(OutboxWriter, DeletesQueueBehindUpsertsAndStopTheFolding) {
    upsert("i", "p1", 1);
    // The payload passed for a delete does not reach the row, whose fields are the text null.
    enqueue_vault_record(conn_, kScope, "i", kOpDelete, "vid", vault_core::deleted_item_payload(), 2);
    upsert("i", "p2", 3);
    std::vector<Entry> got = entries();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1], (Entry{"i", "delete", "null", 2}));
    EXPECT_EQ(got[2].op, "upsert");
    EXPECT_EQ(got[2].base_version, 3);  // the caller's: a delete is queued
}

TEST_F(OutboxWriter, ItemUpsertsCarryTheEpochOfAVersionTwoBlockMetaUpsertsNone) {
    conn_.execute(
        "INSERT INTO vault_meta (workspace_id, vault_id, version, kdf, updated_at) VALUES (?1, 'vid', 2, ?2, 1)",
        kScope, R"({"v":2,"keyCheck":"k","epoch":7,"updatedAt":"t","wraps":{}})");
    upsert("i", "p", std::nullopt);
    upsert("__meta__", "m", std::nullopt);
    std::vector<Entry> got = entries();
    EXPECT_EQ(got[0].fields, R"({"set":{"payload":"p","vault_id":"vid","key_epoch":7},"unset":[]})");
    EXPECT_EQ(got[1].fields, R"({"set":{"payload":"m","vault_id":"vid"},"unset":[]})");
}

TEST_F(OutboxWriter, MetaRecordSealsTheSyncedSettingsUnderTheBlock) {
    SecretBytes key(32);
    Json settings = {{"syncDefault", "off"}, {"passkeysEnabled", true}, {"passkeyApproval", "app"}};
    std::optional<std::string> none;
    EXPECT_EQ(error_of([&] { queue_vault_meta_record(conn_, kScope, "vid", key.view(), {none, settings}); }),
              "vault_not_protected");
    std::optional<std::string> kdf = R"({"v":1,"wraps":{"pass":{}},"keyCheck":"k"})";
    queue_vault_meta_record(conn_, kScope, "vid", key.view(), {kdf, settings});
    Json fields = parse_strict(entries().at(0).fields);
    vault_core::MetaPayload payload = vault_core::parse_vault_meta_payload(fields["set"]["payload"].get<std::string>());
    EXPECT_EQ(to_compact(payload.kdf), *kdf);  // stored member order kept
    // Opening needs the same vault id and key block that were bound in at sealing, so the block
    // comes from the parsed payload. The opened object also holds a pad member, dropped before the
    // comparison.
    Json opened = vault_core::vault_decrypt(key.view(), vault_core::settings_aad("vid", payload.kdf), payload.sn, payload.sc);
    opened.erase("pad");
    EXPECT_EQ(opened, settings);
}

}  // namespace
}  // namespace zolvet::vault_sync
