/*
 * Checks how item rows are stored in the local database and which writes also put an entry in the
 * outbox for the sync service. The fixture builds a sealed row, a test writes it over a
 * connection, and then the stored row and the outbox are compared with what was expected. Whether
 * upserts and tombstones queue depends on the key passed with the call: without one the row is
 * written and nothing is queued. The version and server_seq of the row being replaced decide the
 * base version of an entry.
 */
#include "vault/items/item_rows.h"

#include <gtest/gtest.h>

#include "vault/crypto/aad.h"
#include "vault/crypto/deletion.h"
#include "vault/crypto/wire.h"
#include "vault/session/meta.h"
#include "vault/vault_fixture.h"

namespace zolvet::vault::test {
namespace {

class ItemRows : public VaultDbTest {
protected:
    ItemRows() {
        // The argument is the kdf text of the meta row. The tests that list a scope or count its
        // items need this row, because both report on the meta as well as the items.
        with_conn([](sync::Connection& c) { insert_vault_meta(c, meta_row("{}")); });
    }

    // Builds a first version whose body is really sealed with key_. The additional data ties the
    // ciphertext to the vault and to this id, so it will not open in a row with another id.
    VaultItemRow item(std::string id) {
        VaultItemRow row;
        row.id = std::move(id);
        row.workspace_id = std::string(kScope);
        row.vault_id = std::string(kVaultId);
        row.item_type = "note";
        row.name = "n";
        row.idx = "{}";
        row.sync_mode = "inherit";
        row.created_at = "2026-01-01T00:00:00Z";
        auto sealed = vault_core::seal_vault_json(key_.view(), vault_core::item_aad(kVaultId, row.id),
                                                  parse_strict(R"({"folder":"F","secret":"s"})"));
        row.nonce = sealed.nonce;
        row.data = sealed.ciphertext;
        row.updated_at = 1;
        row.version = 1;
        return row;
    }

    // One outbox row. fields is JSON text, "null" for a delete, and base_version is empty when the
    // entry names no earlier version.
    struct Entry {
        std::string entity_id, op, fields;
        std::optional<std::int64_t> base_version;
    };
    // Reads the entries in queue order and leaves them in place, so a test with several steps has
    // to call clear_outbox between them or count the older entries too.
    std::vector<Entry> outbox() {
        return with_conn([](sync::Connection& c) {
            std::vector<Entry> out;
            sync::Statement st = c.prepare("SELECT entity_id, op, fields, base_version FROM outbox ORDER BY seq");
            while (st.step()) {
                out.push_back({st.get<std::string>(0), st.get<std::string>(1), st.get<std::string>(2),
                               st.get<std::optional<std::int64_t>>(3)});
            }
            return out;
        });
    }
    void clear_outbox() {
        with_conn([](sync::Connection& c) { c.execute("DELETE FROM outbox"); });
    }

    SecretBytes key_ = test_key();
};

TEST_F(ItemRows, UpsertQueuesTheWirePayloadWithTheIndexedMetadata) {
    VaultItemRow row = item("a");
    with_conn([&](sync::Connection& c) { upsert_vault_item_row(c, row, key_.view()); });
    auto entries = outbox();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].op, "upsert");
    EXPECT_EQ(entries[0].base_version, std::nullopt);
    // Two parses are needed: fields is JSON text, and the payload inside it is a string that holds
    // JSON again.
    Json payload = parse_strict(parse_strict(entries[0].fields)["set"]["payload"].get<std::string>());
    EXPECT_EQ(payload["n"], *row.nonce);
    EXPECT_EQ(payload["c"], *row.data);
    // The metadata is sealed apart from the body, with additional data of its own, so it can be
    // opened without opening the body.
    Json meta = vault_core::vault_decrypt(key_.view(), vault_core::item_meta_aad(kVaultId, "a"),
                                          payload["mn"].get<std::string>(), payload["mc"].get<std::string>());
    EXPECT_EQ(meta["name"], "n");
    EXPECT_EQ(meta["f"], "F");  // the compact index of the opened body
    // The opened metadata still includes its padding, which fills the compact text up to a
    // multiple of 256 bytes. The length of a name thus shows in the sealed size only in steps of
    // 256.
    EXPECT_EQ(to_compact(meta).size() % 256, 0u);

    // A body that does not open still queues, without the index.
    row.data = *item("b").data;
    with_conn([&](sync::Connection& c) { upsert_vault_item_row(c, row, key_.view()); });
    entries = outbox();
    // The first entry was not cleared, yet there is still only one: a second upsert of the same
    // item does not pile up behind the first.
    ASSERT_EQ(entries.size(), 1u);
    payload = parse_strict(parse_strict(entries[0].fields)["set"]["payload"].get<std::string>());
    meta = vault_core::vault_decrypt(key_.view(), vault_core::item_meta_aad(kVaultId, "a"),
                                     payload["mn"].get<std::string>(), payload["mc"].get<std::string>());
    EXPECT_FALSE(meta.contains("f"));
}

TEST_F(ItemRows, TheEnvelopeSealsTheRowsOwnTimeToTheMillisecond) {
    VaultItemRow row = item("a");
    // Milliseconds since 1970. The last three digits, 678, must survive as the fraction of the
    // expected time.
    row.updated_at = 1767323045678;
    Json body = parse_strict(R"({"folder":"F","secret":"s"})");
    // The first call has only the sealed row to work from, the second is handed the body already
    // opened. Both must seal the same time.
    for (const std::string& text : {vault_item_upsert_payload(row, key_.view()),
                                    vault_item_upsert_payload(row, key_.view(), body)}) {
        Json payload = parse_strict(text);
        Json meta = vault_core::vault_decrypt(key_.view(), vault_core::item_meta_aad(kVaultId, "a"),
                                              payload["mn"].get<std::string>(), payload["mc"].get<std::string>());
        EXPECT_EQ(meta["updatedAt"], "2026-01-02T03:04:05.678Z");
    }
}

TEST_F(ItemRows, BaseVersionIsThePreviousVersionOnlyOnceItReachedTheService) {
    VaultItemRow row = item("a");
    with_conn([&](sync::Connection& c) {
        upsert_vault_item_row(c, row, std::nullopt);  // no key: nothing queued
        row.version = 2;
        upsert_vault_item_row(c, row, key_.view());  // previous server_seq NULL
    });
    ASSERT_EQ(outbox().size(), 1u);
    EXPECT_EQ(outbox()[0].base_version, std::nullopt);
    clear_outbox();
    with_conn([&](sync::Connection& c) {
        // Marks the stored version 2 as known to the service, which makes it usable as a base for
        // the next write.
        c.execute("UPDATE vault_items SET server_seq = 5 WHERE id = 'a'");
        row.version = 3;
        // Carried into the new row, so that the delete after it again replaces a version the
        // service has.
        row.server_seq = 5;
        upsert_vault_item_row(c, row, key_.view());
        row.deleted = true;
        row.version = 4;
        upsert_vault_item_row(c, row, key_.view());
    });
    auto entries = outbox();
    ASSERT_EQ(entries.size(), 2u);
    // Version 3 replaced version 2 and the delete replaced version 3, and both had a server_seq by
    // then. Before that, the same kind of write queued without a base.
    EXPECT_EQ(entries[0].base_version, 2);
    EXPECT_EQ(entries[1].op, "delete");
    EXPECT_EQ(entries[1].fields, "null");
    EXPECT_EQ(entries[1].base_version, 3);
}

TEST_F(ItemRows, UpsertRefusesAnIndexThatIsNotAnObject) {
    VaultItemRow row = item("a");
    row.idx = "[]";
    EXPECT_EQ(error_of([&] { with_conn([&](sync::Connection& c) { upsert_vault_item_row(c, row, key_.view()); }); }),
              "vault_items.idx must be a JSON object (its DEFAULT is '{}'), got: []");
    // The refusal must leave neither a row nor an outbox entry behind.
    EXPECT_FALSE(with_conn([](sync::Connection& c) { return load_vault_item_row(c, kScope, "a"); }));
    EXPECT_TRUE(outbox().empty());
}

TEST_F(ItemRows, TombstoneRaisesTheVersionKeepsServerSeqAndQueuesWhenAsked) {
    VaultItemRow row = item("a");
    row.server_seq = 7;
    with_conn([&](sync::Connection& c) {
        upsert_vault_item_row(c, row, std::nullopt);
        upsert_vault_item_row(c, item("b"), std::nullopt);
        // The result tells whether a live row was turned into a tombstone. Repeating it, or naming
        // another scope, changes nothing and gives false. Row b has no key passed, so it is
        // tombstoned without being queued.
        EXPECT_TRUE(tombstone_item_row(c, kScope, "a", 42, key_.view()));
        EXPECT_FALSE(tombstone_item_row(c, kScope, "a", 43, key_.view()));
        EXPECT_FALSE(tombstone_item_row(c, "vault:other", "b", 43, key_.view()));
        EXPECT_TRUE(tombstone_item_row(c, kScope, "b", 44, std::nullopt));
    });
    auto a = with_conn([](sync::Connection& c) { return load_vault_item_row(c, kScope, "a"); });
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->deleted);
    EXPECT_EQ(a->nonce, std::nullopt);
    EXPECT_EQ(a->data, std::nullopt);
    // The sealed body is gone, but the version still rises from 1 to 2 and server_seq stays, so
    // the entries can name version 1 as their base.
    EXPECT_EQ(a->version, 2);
    EXPECT_EQ(a->updated_at, 42);
    EXPECT_EQ(a->server_seq, 7);
    // The deletion sealed with its time, which the cloud keeps with the
    // deleted record, then the delete itself.
    auto entries = outbox();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(std::make_tuple(entries[0].entity_id, entries[0].op, entries[0].base_version),
              std::make_tuple(std::string("a"), std::string("upsert"), std::optional<std::int64_t>(1)));
    std::string sealed = parse_strict(entries[0].fields)["set"]["payload"].get<std::string>();
    vault_core::HeldKeys held;
    // The list holds its own clone, so key_ stays with the fixture.
    held.push_back({1, key_.clone()});
    // The 42 passed as the time of deletion is in milliseconds, hence .042 after the start of
    // 1970.
    EXPECT_EQ(vault_core::open_deletion_with_held_keys(held, kVaultId, "a", sealed),
              (Json{{"deleted", true}, {"updatedAt", "1970-01-01T00:00:00.042Z"}}));
    EXPECT_EQ(std::make_tuple(entries[1].entity_id, entries[1].op, entries[1].fields, entries[1].base_version),
              std::make_tuple(std::string("a"), std::string("delete"), std::string("null"),
                              std::optional<std::int64_t>(1)));
}

TEST_F(ItemRows, ReplaceScopeRowsRollsBackOnABadThirdItem) {
    with_conn([&](sync::Connection& c) { upsert_vault_item_row(c, item("old"), std::nullopt); });
    VaultMetaRow meta = meta_row("{}");
    meta.rev = 9;
    std::vector<VaultItemRow> rows = {item("x"), item("y"), item("z")};
    // The fault is in the last row, so the check has to cover work already done for the first two.
    rows[2].idx = "[]";
    EXPECT_EQ(error_of([&] { with_conn([&](sync::Connection& c) { replace_vault_scope_rows(c, meta, rows); }); }),
              "vault_items.idx must be a JSON object (its DEFAULT is '{}'), got: []");
    auto kept = with_conn([](sync::Connection& c) { return list_vault_item_rows(c, kScope); });
    ASSERT_TRUE(kept);
    // The old meta and the old row are both still there: removing the old rows, writing the meta
    // and inserting the new rows succeed or fail together.
    EXPECT_EQ(kept->meta.rev, 0);
    ASSERT_EQ(kept->items.size(), 1u);
    EXPECT_EQ(kept->items[0].id, "old");

    rows[2].idx = "{}";
    // With the index mended the same call goes through. The old row disappears, and nothing is
    // queued by a replacement.
    with_conn([&](sync::Connection& c) { replace_vault_scope_rows(c, meta, rows); });
    auto replaced = with_conn([](sync::Connection& c) { return list_vault_item_rows(c, kScope); });
    EXPECT_EQ(replaced->meta.rev, 9);
    ASSERT_EQ(replaced->items.size(), 3u);
    EXPECT_EQ(replaced->items[0].id, "x");
    EXPECT_TRUE(outbox().empty());
}

TEST_F(ItemRows, CountLiveItemsLeavesOutPasskeysAndTombstones) {
    with_conn([&](sync::Connection& c) {
        upsert_vault_item_row(c, item("a"), std::nullopt);
        VaultItemRow passkey = item("p");
        passkey.item_type = "passkey";
        upsert_vault_item_row(c, passkey, std::nullopt);
        VaultItemRow gone = item("g");
        gone.deleted = true;
        upsert_vault_item_row(c, gone, std::nullopt);
        // Damaged on purpose: the count must report that a key block is there without having to
        // parse it.
        c.execute("UPDATE vault_meta SET kdf = '{broken'");
    });
    VaultState state;
    // The session is entered first and the connection inside it. No key was installed in this
    // state, so has_key is false.
    ScopeItemSummary summary = with_vault_state(state, [&](VaultSession& s) {
        return with_conn([&](sync::Connection& c) { return count_live_items(s, c, kScope); });
    });
    EXPECT_EQ(summary.live_items, 1u);
    EXPECT_TRUE(summary.has_meta);
    EXPECT_FALSE(summary.has_key);
    EXPECT_TRUE(summary.has_kdf);  // damaged counts as present
    ScopeItemSummary none = with_vault_state(state, [&](VaultSession& s) {
        // An unknown scope gives an empty summary, not an error.
        return with_conn([&](sync::Connection& c) { return count_live_items(s, c, "vault:none"); });
    });
    EXPECT_FALSE(none.has_meta);
    EXPECT_EQ(none.live_items, 0u);
}

}  // namespace
}  // namespace zolvet::vault::test
