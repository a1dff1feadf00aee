/*
 * Checks which vault items may be switched to local-only storage, how they are released again, and
 * how two small readers treat odd stored values. The item tests plant a row together with an
 * outbox entry, call the keep, prune or upload function, and then compare three places that have
 * to agree: the row's sync_mode, the queued entries and the kept marker list. Some tests hold a
 * push in flight while they call, so the lifetime of that mark decides the result. The remaining
 * tests feed literal text to the last-synced reader and key blocks to the epoch summary.
 */
#include "vault/items/kept_items.h"

#include <gtest/gtest.h>

#include "sync/db/push_in_flight.h"
#include "vault/cloud/vault_records.h"
#include "vault/crypto/vault_rows.h"
#include "vault/items/kept_marker.h"
#include "vault/session/meta.h"
#include "vault/vault_fixture.h"

namespace zolvet::vault::test {
namespace {

using Ids = std::vector<std::string>;

class KeptItems : public VaultDbTest {
protected:
    // With the defaults this plants what keep_items_local accepts: a live row without a server_seq
    // and with one queued upsert. Each argument breaks one of these conditions. The mode is set to
    // 'on' explicitly so that a later 'off' or 'inherit' can come only from the code under test.
    void item(std::string_view id, std::optional<std::int64_t> server_seq = std::nullopt, bool deleted = false) {
        add_item(conn(), id, deleted, !deleted);
        conn().execute("UPDATE vault_items SET sync_mode = 'on', server_seq = ?2 WHERE id = ?1", id, server_seq);
        conn().execute(
            "INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at) "
            "VALUES (?1, 'vault_records', ?2, 'upsert', '{}', 1)",
            kScope, id);
    }
    std::string mode(std::string_view id) {
        return conn().query_one<std::string>("SELECT sync_mode FROM vault_items WHERE id = ?1", id);
    }
    std::int64_t queued(std::string_view id) {
        return conn().query_one<std::int64_t>("SELECT COUNT(*) FROM outbox WHERE entity_id = ?1", id);
    }
};

// Of a, b, c, x, d, a the call drops b (server_seq 5), c (deleted) and x (no row). The returned
// list keeps the order and the repeated "a", while the marker stores each id once.
TEST_F(KeptItems, KeepsOnlyLiveNeverUploadedItemsAndPrunesTheList) {
    item("a");
    item("b", 5);  // the service has it
    item("c", std::nullopt, true);
    item("d");
    Ids kept = with_conn([](sync::Connection& c) { return keep_items_local(c, kScope, {"a", "b", "c", "x", "d", "a"}); });
    EXPECT_EQ(kept, (Ids{"a", "d", "a"}));
    EXPECT_EQ(mode("a"), "off");
    EXPECT_EQ(mode("b"), "on");
    EXPECT_EQ(queued("a"), 0);
    EXPECT_EQ(queued("b"), 1);
    EXPECT_EQ(with_conn([](sync::Connection& c) { return kept_marker_get(c, kScope); }), (Ids{"a", "d"}));

    // A kept item deleted, another switched back on: the list shrinks and is written back.
    conn().execute("UPDATE vault_items SET deleted = 1 WHERE id = 'a'");
    EXPECT_EQ(with_conn([](sync::Connection& c) { return prune_kept_list(c, kScope); }), (Ids{"d"}));
    // Only "d" is still live and off, so the count is 1.
    EXPECT_EQ(vault_cap_kept_count_body(db_), 1);
    conn().execute("UPDATE vault_items SET sync_mode = 'on' WHERE id = 'd'");
    // No prune call stands between this count and the marker read below, so the empty marker shows
    // that counting also writes the shortened list back.
    EXPECT_EQ(vault_cap_kept_count_body(db_), 0);
    EXPECT_EQ(with_conn([](sync::Connection& c) { return kept_marker_get(c, kScope); }), Ids{});
}

TEST_F(KeptItems, AnItemWhoseUploadIsOnItsWayIsNotKept) {
    item("sent");
    item("queued");
    // Declared outside the block so that the result outlives the mark, which ends with the block.
    // The mark's second key names "queued" under another workspace: the in-flight match has to
    // compare the workspace as well as the id, or "queued" would be held back too.
    Ids kept;
    {
        // A push has read "sent" into its batch; its outcome is not written yet.
        sync::PushInFlightMark out({sync::OutboxKey{std::string(kScope), "vault_records", "sent"},
                                    sync::OutboxKey{"vault:other", "vault_records", "queued"}});
        kept = with_conn([](sync::Connection& c) { return keep_items_local(c, kScope, {"sent", "queued"}); });
    }
    EXPECT_EQ(kept, Ids{"queued"});
    EXPECT_EQ(mode("sent"), "on");
    // A refused item keeps its outbox entry; removing it here would lose the upload if the push
    // had to be repeated.
    EXPECT_EQ(queued("sent"), 1);
    // Once the batch's outcome is in, nothing more holds it back.
    EXPECT_EQ(with_conn([](sync::Connection& c) { return keep_items_local(c, kScope, {"sent"}); }), Ids{"sent"});
}

TEST_F(KeptItems, ALoginWhosePasskeyUploadIsOnItsWayIsNotKept) {
    // A passkey is a record of its own and may travel in an earlier batch
    // than its login: keeping the login would switch it off with its
    // acknowledgement still to come.
    item("login");
    item("pk");
    // The loginId in idx is what ties the passkey to its login. Just the passkey's key is marked
    // in flight below, so the refusal of "login" has to come through this link.
    conn().execute("UPDATE vault_items SET item_type = 'passkey', idx = '{\"loginId\":\"login\"}' WHERE id = 'pk'");
    Ids kept;
    {
        sync::PushInFlightMark out({sync::OutboxKey{std::string(kScope), "vault_records", "pk"}});
        kept = with_conn([](sync::Connection& c) { return keep_items_local(c, kScope, {"login"}); });
    }
    EXPECT_EQ(kept, Ids{});
    EXPECT_EQ(std::make_pair(mode("login"), mode("pk")), std::make_pair(std::string("on"), std::string("on")));
    EXPECT_EQ(with_conn([](sync::Connection& c) { return keep_items_local(c, kScope, {"login"}); }), Ids{"login"});
    // Once the mark is gone, keeping the login takes its passkey along, although the passkey was
    // not in the list passed in.
    EXPECT_EQ(mode("pk"), "off");
}

TEST_F(KeptItems, UploadWithSyncDefaultOffReleasesWithoutQueuing) {
    VaultMetaRow meta = meta_row(std::nullopt);
    meta.sync_default = "off";
    with_conn([&](sync::Connection& c) { insert_vault_meta(c, meta); });
    item("a");
    item("b");
    // Keeping both first empties their outbox entries and fills the marker, so an entry found
    // after the upload call would be a new one.
    with_conn([](sync::Connection& c) { keep_items_local(c, kScope, {"a", "b"}); });
    // Deleted while still on the kept list: "b" is not reported as released, yet it leaves the
    // marker as well.
    conn().execute("UPDATE vault_items SET deleted = 1 WHERE id = 'b'");
    SecretBytes key = test_key();
    Ids released = with_conn([&](sync::Connection& c) { return upload_kept_items(c, kScope, key.view()); });
    EXPECT_EQ(released, Ids{"a"});
    // Released items go back to 'inherit', not 'on'. With the vault default at "off" that still
    // means no sync, hence no outbox entry.
    EXPECT_EQ(mode("a"), "inherit");
    EXPECT_EQ(queued("a"), 0);
    EXPECT_EQ(with_conn([](sync::Connection& c) { return kept_marker_get(c, kScope); }), Ids{});

    // The marker is already empty here, so the missing meta row is refused even when there is
    // nothing to release.
    conn().execute("DELETE FROM vault_meta");
    EXPECT_EQ(error_of([&] { with_conn([&](sync::Connection& c) { upload_kept_items(c, kScope, key.view()); }); }),
              "vault_not_migrated");
}

// The whole text has to be one integer: a sign is allowed, but a lone sign, a leading space or a
// trailing letter gives no value. One past the largest 64-bit number reads as absent and is not
// clamped to the maximum.
TEST_F(KeptItems, LastSyncedAtReadsOnlyStrictDecimalIntegers) {
    struct Case {
        const char* stored;
        std::optional<std::int64_t> read;
    } cases[] = {{"+42", 42},
                 {"-1", -1},
                 {"9223372036854775807", INT64_MAX},
                 {"-9223372036854775808", INT64_MIN},
                 {"9223372036854775808", std::nullopt},
                 {"", std::nullopt},
                 {"-", std::nullopt},
                 {"12a", std::nullopt},
                 {" 1", std::nullopt}};
    for (const Case& c : cases) {
        with_conn([&](sync::Connection& conn) { vault_core::vault_device_set(conn, "last_synced_at", c.stored); });
        EXPECT_EQ(with_conn([](sync::Connection& conn) { return vault_sync::vault_last_synced_at(conn); }), c.read) << c.stored;
    }
    with_conn([](sync::Connection& conn) { vault_sync::clear_vault_last_synced_at(conn); });
    with_conn([](sync::Connection& conn) { vault_sync::clear_vault_last_synced_at(conn); });  // already gone: fine
    EXPECT_EQ(with_conn([](sync::Connection& conn) { return vault_sync::vault_last_synced_at(conn); }), std::nullopt);
}

TEST(KeyEpochSummary, VersionOneIsEpochOneAndRefusedBlocksReportNothing) {
    auto summary = [](std::optional<std::string> kdf) {
        return vault_key_epoch_summary(meta_row(std::move(kdf)));
    };
    SecretBytes key = test_key();
    Json block = vault_core::serialize_vault_kdf(cheap_block(key.view(), "pass", kWords));
    // Planted to be ignored: a version-1 block reports epoch 1 whatever this field says, while the
    // version-2 copy below reports the 9.
    block["epoch"] = 9;
    KeyEpochSummary v1 = summary(block.dump());
    EXPECT_EQ(v1.epoch, 1u);
    EXPECT_EQ(v1.created_at, "2026-12-17T10:00:00Z");

    Json v2 = block;
    v2["v"] = 2;
    // Without the pass wrap the epoch is still reported and just the creation time is absent.
    v2["wraps"].erase("pass");
    KeyEpochSummary no_pass = summary(v2.dump());
    EXPECT_EQ(no_pass.epoch, 9u);
    EXPECT_EQ(no_pass.created_at, std::nullopt);

    Json newer = block;
    newer["v"] = 3;
    // A null column, text that does not parse and a block version above 2 each give an empty
    // summary instead of an error.
    for (const std::optional<std::string>& kdf : {std::optional<std::string>(), std::optional<std::string>("{"),
                                                   std::optional<std::string>(newer.dump())}) {
        KeyEpochSummary none = summary(kdf);
        EXPECT_FALSE(none.epoch || none.created_at);
    }
    EXPECT_FALSE(vault_key_epoch_summary(std::nullopt).epoch);
}

}  // namespace
}  // namespace zolvet::vault::test
