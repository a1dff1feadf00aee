/*
 * Checks how a device takes over a vault key block that another device re-keyed. Each test builds
 * successor blocks from the local one, stages one as an incoming meta record and calls the
 * adoption with a typed secret and, where needed, the key currently open. An empty result means
 * there is nothing to adopt, an error means the block is refused, and a returned key means the
 * rows, settings and outbox now belong to that key. The checks therefore decrypt stored data with
 * the new key. Blocks have to be altered before they are staged, because the staged settings are
 * sealed against the block's text.
 */
#include "vault/master/adopt_keyblock.h"

#include <gtest/gtest.h>

#include "vault/cloud/outbox_writer.h"
#include "vault/crypto/aad.h"
#include "vault/crypto/deletion.h"
#include "vault/crypto/rekey_epoch.h"
#include "vault/items/item_rows.h"
#include "vault/session/meta.h"
#include "vault/session/unlock.h"
#include "vault/vault_fixture.h"

namespace zolvet::vault::test {
namespace {

// The password rekey() sets unless it is given another. The local block opens with "pw", so the
// secret passed to adopt decides which of the two blocks it fits.
constexpr std::string_view kNewPass = "pw-after-rekey";

// The vault at epoch 1 under key k1 ("pw"), with two live items and a
// tombstone; another device's re-keys are built from its blocks as that
// device would build them.
class AdoptKeyblock : public VaultDbTest {
protected:
    // The members below are initialized before this body runs, so k1_ is ready to build the block.
    // No key is passed for the upserts or the tombstone, and nothing is queued by them; the outbox
    // starts empty.
    AdoptKeyblock() {
        block1_ = cheap_block(k1_.view(), "pw", kWords);
        with_conn([&](sync::Connection& c) {
            insert_vault_meta(c, meta_row(to_compact(vault_core::serialize_vault_kdf(block1_))));
        });
        put_item("a", k1_.view(), Json{{"a", 1}});
        put_item("b", k1_.view(), Json{{"b", 1}});
        put_item("gone", k1_.view(), Json{{"g", 1}});
        with_conn([](sync::Connection& c) { tombstone_item_row(c, kScope, "gone", 5, std::nullopt); });
    }

    // Builds the successor of `from`, one epoch higher, with a proof and the previous key inside;
    // `key` has to be the key of `from`. A different `fill` gives a different new key, which keeps
    // rival re-keys apart, while salts and nonces are random on each call.
    static vault_core::RekeyedKdf rekey(const vault_core::VaultKdf& from, std::span<const std::byte> key,
                                        std::uint8_t fill, std::string_view pass = kNewPass) {
        vault_core::RekeyMaterial m{"2026-12-18T10:00:00Z", test_key(fill), {}, {}, {}, {}, {}};
        vault_core::fill_random(m.pass_wrap_salt);
        vault_core::fill_random(m.recovery_wrap_salt);
        vault_core::fill_random(m.pass_wrap_nonce);
        vault_core::fill_random(m.recovery_wrap_nonce);
        vault_core::fill_random(m.prev_key_nonce);
        return vault_core::build_rekeyed_kdf(kVaultId, from, key, pass, kWords, kCheapCost, m);
    }

    // Seals the data under the given key and bound to the vault and item id, so it opens only with
    // the same pair. Calling it again for an id overwrites the row, which the concurrent re-key
    // test uses to put two items under different keys.
    void put_item(std::string_view id, std::span<const std::byte> key, const Json& data) {
        auto sealed = vault_core::seal_vault_json(key, vault_core::item_aad(kVaultId, id), data);
        VaultItemRow row{std::string(id), std::string(kScope), std::string(kVaultId), "note", "n", "{}", false,
                         "inherit", "2026-01-01T00:00:00Z", sealed.nonce, sealed.ciphertext, 1, 1, false, std::nullopt};
        with_conn([&](sync::Connection& c) { upsert_vault_item_row(c, row, std::nullopt); });
    }

    // Stages the block's meta record with settings sealed under `settings_key`.
    void stage_block(const vault_core::VaultKdf& block, std::span<const std::byte> settings_key,
                     std::optional<std::int64_t> version = 7, std::optional<std::int64_t> server_seq = 70) {
        // The settings are bound to this serialized block, so a block changed afterwards would no
        // longer match them. Tests that clear a field or move updated_at do so before calling
        // this.
        Json kdf = vault_core::serialize_vault_kdf(block);
        auto s = vault_core::seal_vault_json(settings_key, vault_core::settings_aad(kVaultId, kdf),
                                             Json{{"syncDefault", "off"}, {"passkeyApproval", "browser"}});
        stage_text(to_compact(Json{{"v", 1}, {"kdf", kdf}, {"sn", s.nonce}, {"sc", s.ciphertext}}), version,
                   server_seq);
    }
    // Adds one more incoming row for the meta record and replaces nothing, so a test can stage a
    // block and a tombstone side by side. Cases that need a single record delete the old rows
    // first.
    void stage_text(const std::string& data, std::optional<std::int64_t> version = {},
                    std::optional<std::int64_t> server_seq = {}, bool deleted = false) {
        with_conn([&](sync::Connection& c) {
            c.execute("INSERT INTO vault_incoming (item_id, source, deleted, data, version, server_seq, updated_at, "
                      "received_at) VALUES ('__meta__', 'pull', ?1, ?2, ?3, ?4, 5000, 1)",
                      deleted, data, version, server_seq);
        });
    }
    // Changes the local key block alone. Item rows stay sealed under whatever key they had, so a
    // test has to bring them in line itself when it reads them later.
    void store_block(const vault_core::VaultKdf& block) {
        with_conn([&](sync::Connection& c) {
            c.execute("UPDATE vault_meta SET kdf = ?1", to_compact(vault_core::serialize_vault_kdf(block)));
        });
    }

    // `current` is the key this device has open; leaving it out stands for a locked vault.
    std::optional<SecretBytes> adopt(std::string_view secret, std::optional<std::span<const std::byte>> current = {}) {
        return with_conn([&](sync::Connection& c) { return adopt_remote_keyblock(c, kScope, secret, current); });
    }
    std::string refusal(std::string_view secret, std::optional<std::span<const std::byte>> current = {}) {
        return error_of([&] { adopt(secret, current); });
    }

    // Decrypting is itself the check on the key, since sealed data does not open under another
    // one. The row has to exist and hold data: both are dereferenced unchecked, so a tombstone
    // cannot be read this way.
    Json data_of(std::string_view id, std::span<const std::byte> key) {
        auto r = with_conn([&](sync::Connection& c) { return load_vault_item_row(c, kScope, id); });
        return vault_core::vault_decrypt(key, vault_core::item_aad(kVaultId, id), *r->nonce, *r->data);
    }
    // Serves any query that yields one integer, which includes a value extracted from JSON.
    std::int64_t count(std::string_view sql) {
        return with_conn([&](sync::Connection& c) { return c.query_one<std::int64_t>(sql); });
    }
    std::string stored_kdf() {
        return *with_conn([](sync::Connection& c) { return load_vault_meta(c, kScope); })->kdf;
    }

    SecretBytes k1_ = test_key(1);
    vault_core::VaultKdf block1_;
};

TEST_F(AdoptKeyblock, DirectDescentRewritesTheVaultUnderTheNewKey) {
    // Epoch 1 to 2. No open key is passed to adopt: the new block carries the previous key, so the
    // new password alone leads back to k1, and the items can be opened and sealed again.
    vault_core::RekeyedKdf next = rekey(block1_, k1_.view(), 2);
    stage_block(next.block, next.key.view());
    stage_text("", std::nullopt, std::nullopt, true);  // a newer tombstone is passed over

    std::optional<SecretBytes> key = adopt(kNewPass);
    ASSERT_TRUE(key);
    EXPECT_TRUE(std::ranges::equal(key->view(), next.key.view()));
    EXPECT_TRUE(json_equal(parse_strict(stored_kdf()), vault_core::serialize_vault_kdf(next.block)));
    EXPECT_EQ(data_of("a", next.key.view()), (Json{{"a", 1}}));
    EXPECT_EQ(data_of("b", next.key.view()), (Json{{"b", 1}}));
    auto meta = with_conn([](sync::Connection& c) { return load_vault_meta(c, kScope); });
    // The counters 7 and 70 come from the staged row's columns, the two settings from its sealed
    // JSON, which opens under the new key.
    EXPECT_EQ(std::make_tuple(meta->version_ctr, meta->server_seq, meta->sync_default, meta->passkey_approval),
              std::make_tuple(7, std::optional<std::int64_t>(70), std::string("off"), std::string("browser")));
    // Both staged rows are gone, the tombstone that was passed over as well as the block.
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_incoming"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 0);  // nothing was queued before, nothing is now
}

TEST_F(AdoptKeyblock, TheStagedBlockIsOpenedOutsideTheDatabaseAndTheAdoptTakesThatVerdict) {
    vault_core::RekeyedKdf next = rekey(block1_, k1_.view(), 2);
    stage_block(next.block, next.key.view());
    // This takes the database rather than a connection, so the slow key derivation need not hold
    // one. The result has two levels: the outer optional is empty when nothing is staged, the
    // inner one when the secret does not open the staged block.
    std::optional<StagedBlockOpening> opening = open_staged_keyblock(db_, kNewPass);
    ASSERT_TRUE(opening && opening->opened);
    EXPECT_TRUE(std::ranges::equal(opening->opened->key.view(), next.key.view()));
    EXPECT_FALSE(open_staged_keyblock(db_, "wrong")->opened);
    // Hands a finished verdict to the adoption. The first call below gives the staged block's own
    // text with a failed opening and gets an empty result, which leaves the block staged. The
    // second gives the text "{}", which does not match, so the adoption opens the block itself.
    auto adopt_with = [&](StagedBlockOpening given) {
        return with_conn([&](sync::Connection& c) {
            return adopt_remote_keyblock(c, kScope, kNewPass, std::nullopt, std::move(given));
        });
    };
    // The adopt derives nothing for the block opened before: a refusal
    // recorded for it stands, even for the right secret.
    EXPECT_FALSE(adopt_with(StagedBlockOpening{opening->block_text, std::nullopt}));
    // An opening of a block that is no longer the one staged is not used.
    std::optional<SecretBytes> key = adopt_with(StagedBlockOpening{"{}", std::nullopt});
    ASSERT_TRUE(key);
    EXPECT_TRUE(std::ranges::equal(key->view(), next.key.view()));
    EXPECT_FALSE(open_staged_keyblock(db_, kNewPass));  // adopted: nothing staged to open
}

TEST_F(AdoptKeyblock, TwoReKeysElsewhereDescendThroughTheMiddleKey) {
    // The epochs run 1, 2, 3. The password "middle" is never given to the adoption, so the middle
    // key can come only from the previous keys inside the third block.
    vault_core::RekeyedKdf second = rekey(block1_, k1_.view(), 2, "middle");
    vault_core::RekeyedKdf third = rekey(second.block, second.key.view(), 3);
    stage_block(third.block, third.key.view());
    std::optional<SecretBytes> key = adopt(kNewPass, k1_.view());
    ASSERT_TRUE(key);
    EXPECT_TRUE(std::ranges::equal(key->view(), third.key.view()));
    // The row goes straight from k1 to the third key; it was never stored under the middle one.
    EXPECT_EQ(data_of("a", third.key.view()), (Json{{"a", 1}}));
}

TEST_F(AdoptKeyblock, QueuedEntriesAreReplacedUnderTheNewKey) {
    vault_core::RekeyedKdf next = rekey(block1_, k1_.view(), 2);
    stage_block(next.block, next.key.view());
    with_conn([&](sync::Connection& c) {
        std::optional<VaultItemRow> a = load_vault_item_row(c, kScope, "a");
        upsert_vault_item_row(c, *a, k1_.view());  // a queued upsert under the old key
        // "gone" still has a row, marked deleted, while "vanished" and "b-del" have none. For the
        // last two the operation decides: an upsert without a row has nothing left to seal, but a
        // delete has to reach the other devices all the same.
        vault_sync::enqueue_vault_record(c, kScope, "gone", "upsert", kVaultId, "{}", std::nullopt);
        vault_sync::enqueue_vault_record(c, kScope, "vanished", "upsert", kVaultId, "{}", std::nullopt);
        vault_sync::enqueue_vault_record(c, kScope, "b-del", "delete", kVaultId, R"({"v":1})", std::nullopt);
        // "b" is a live item, so it is the kind of entry, not the state of the row, that gets this
        // one dropped.
        vault_sync::enqueue_vault_sweep_record(c, kScope, "b", kVaultId, "{}", 3, 1);
        vault_sync::enqueue_vault_record(c, kScope, "__meta__", "upsert", kVaultId, "{}", std::nullopt);
    });
    ASSERT_TRUE(adopt(kNewPass));
    // "a" queued again under the new key; the tombstone's, the vanished
    // item's and the sweep's upserts dropped; the delete kept; one new meta record.
    auto rows = with_conn([](sync::Connection& c) {
        // Sorted by id and operation, because the check is about which entries remain and not
        // about their order in the queue.
        std::vector<std::pair<std::string, std::string>> out;
        sync::Statement st = c.prepare("SELECT entity_id, op FROM outbox ORDER BY entity_id, op");
        while (st.step()) out.emplace_back(st.get<std::string>(0), st.get<std::string>(1));
        return out;
    });
    std::vector<std::pair<std::string, std::string>> expected{
        {"__meta__", "upsert"}, {"a", "upsert"}, {"b-del", "delete"}};
    EXPECT_EQ(rows, expected);
    // The payload sits inside the entry's fields under set.payload. "a" is replaced even though
    // its mode is 'inherit' and the adopted settings turn the default off: it was queued already,
    // and an entry under the old key must not go out.
    std::string payload = with_conn([](sync::Connection& c) {
        return c.query_one<std::string>(
            "SELECT json_extract(fields, '$.set.payload') FROM outbox WHERE entity_id = 'a'");
    });
    vault_core::ItemPayload p = vault_core::parse_item_payload(payload);
    // Opening the queued payload with the new key shows that it was sealed again and not just
    // given a new label.
    EXPECT_EQ(vault_core::vault_decrypt(next.key.view(), vault_core::item_aad(kVaultId, "a"), p.fields->n,
                                        p.fields->c),
              (Json{{"a", 1}}));
    // The epoch beside the payload has to match the key that sealed it, or a reader would pick the
    // wrong key.
    EXPECT_EQ(count("SELECT json_extract(fields, '$.set.key_epoch') FROM outbox WHERE entity_id = 'a'"), 2);
}

// A deletion queued sealed under the old key is sealed again under the
// adopted one, ahead of its delete.
TEST_F(AdoptKeyblock, AQueuedDeletionIsSealedAgainUnderTheNewKey) {
    vault_core::RekeyedKdf next = rekey(block1_, k1_.view(), 2);
    stage_block(next.block, next.key.view());
    // With a key given, unlike in the constructor, the tombstone also queues: first an upsert
    // holding the sealed deletion, then the delete.
    with_conn([&](sync::Connection& c) { tombstone_item_row(c, kScope, "a", 9000, k1_.view()); });
    ASSERT_TRUE(adopt(kNewPass));
    auto rows = with_conn([](sync::Connection& c) {
        std::vector<std::pair<std::string, std::string>> out;
        sync::Statement st = c.prepare("SELECT op, fields FROM outbox WHERE entity_id = 'a' ORDER BY seq");
        while (st.step()) out.emplace_back(st.get<std::string>(0), st.get<std::string>(1));
        return out;
    });
    ASSERT_EQ(rows.size(), 2u);
    // Nested pairs compare three values at once: the first operation, the second operation and the
    // second entry's fields, which are the JSON text null. The first entry's fields are opened
    // below.
    EXPECT_EQ(std::make_pair(rows[0].first, rows[1]),
              std::make_pair(std::string("upsert"), std::make_pair(std::string("delete"), std::string("null"))));
    // Just the new key is held, under epoch 2, so a deletion still sealed with k1 would not open.
    // The 9000 milliseconds passed to the tombstone read back as nine seconds.
    vault_core::HeldKeys under_new;
    under_new.push_back({2, next.key.clone()});
    std::string sealed = parse_strict(rows[0].second)["set"]["payload"].get<std::string>();
    EXPECT_EQ(vault_core::open_deletion_with_held_keys(under_new, kVaultId, "a", sealed),
              (Json{{"deleted", true}, {"updatedAt", "1970-01-01T00:00:09.000Z"}}));
}

// Both devices re-keyed from epoch 1 and the other device's re-key wins
// (the later one): adopted with this device's own key open, whether or not
// its own block was pushed already, and everything it syncs goes up again
// under the winner's key.
TEST_F(AdoptKeyblock, ConcurrentReKeyNeedsTheOwnKeyAndKeepsBothBranches) {
    // The two rounds differ in one thing, whether this device's own meta record is still in the
    // outbox.
    for (bool own_queued : {true, false}) {
        SCOPED_TRACE(own_queued ? "own block queued" : "own block pushed");
        with_conn([](sync::Connection& c) { c.execute_batch("DELETE FROM vault_incoming; DELETE FROM outbox"); });
        // The second round starts from what the first one adopted, so the staged rows, the outbox
        // and the local block are put back first.
        store_block(block1_);
        vault_core::RekeyedKdf own = rekey(block1_, k1_.view(), 2, "own-pass");
        vault_core::RekeyedKdf rival = rekey(block1_, k1_.view(), 3);
        // One second later than the own block, which settles which of two re-keys of the same
        // epoch wins. The test below moves the other block instead and gets the opposite result.
        rival.block.updated_at = "2026-12-18T10:00:01Z";
        store_block(own.block);
        // "a" is left under the common key k1 and "b" goes under this device's own new key, so the
        // adoption has to handle both keys in one pass.
        put_item("a", k1_.view(), Json{{"a", 1}});
        put_item("b", own.key.view(), Json{{"b", 2}});  // written after the own re-key
        // Synced whatever the settings the adoption takes over say.
        with_conn([](sync::Connection& c) { c.execute("UPDATE vault_items SET sync_mode = 'on'"); });
        if (own_queued) {
            with_conn([&](sync::Connection& c) {
                Json kdf = vault_core::serialize_vault_kdf(own.block);
                auto s =
                    vault_core::seal_vault_json(own.key.view(), vault_core::settings_aad(kVaultId, kdf), Json::object());
                vault_sync::enqueue_vault_record(c, kScope, "__meta__", "upsert", kVaultId,
                                                 vault_core::encode_wire_payload(s, kdf), std::nullopt);
            });
        }
        stage_block(rival.block, rival.key.view());

        // The right password for the rival block is not enough. That block leads back to k1 but
        // knows nothing of this device's own key, and without it "b" could not be carried over.
        EXPECT_EQ(refusal(kNewPass), "vault_rekey_unlock_old_first");
        EXPECT_EQ(count("SELECT COUNT(*) FROM vault_incoming"), 1);  // a refusal leaves everything

        std::optional<SecretBytes> key = adopt(kNewPass, own.key.view());
        ASSERT_TRUE(key);
        EXPECT_TRUE(std::ranges::equal(key->view(), rival.key.view()));
        EXPECT_EQ(data_of("a", rival.key.view()), (Json{{"a", 1}}));  // under the common key before
        EXPECT_EQ(data_of("b", rival.key.view()), (Json{{"b", 2}}));  // under this device's own key before
        // A meta record still queued is replaced by one for the adopted block. If it was pushed
        // before, there is none to replace and none is added.
        EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE entity_id = '__meta__'"), own_queued ? 1 : 0);
        // Counting distinct ids asks that both items are queued, however many entries each of them
        // has.
        EXPECT_EQ(count("SELECT COUNT(DISTINCT entity_id) FROM outbox WHERE entity_id IN ('a', 'b')"), 2);
    }
}

// The other device's re-key of the same epoch loses to this one's: it is
// not this device's to adopt (that device adopts ours).
TEST_F(AdoptKeyblock, AConcurrentReKeyThatLosesIsNotAdopted) {
    vault_core::RekeyedKdf own = rekey(block1_, k1_.view(), 2, "own-pass");
    vault_core::RekeyedKdf rival = rekey(block1_, k1_.view(), 3);
    // Now the own block is the later one, so it wins over the staged rival.
    own.block.updated_at = "2026-12-18T10:00:01Z";
    store_block(own.block);
    stage_block(rival.block, rival.key.view());
    // The own key is open and the password fits, so neither of them is the reason: the rival does
    // not descend from the winning block.
    EXPECT_EQ(refusal(kNewPass, own.key.view()), "vault_rekey_unverified");
    EXPECT_EQ(stored_kdf(), to_compact(vault_core::serialize_vault_kdf(own.block)));
}

TEST_F(AdoptKeyblock, ABlockOfAnotherLineageIsRefused) {
    // A separate vault with its own first block. Its re-key has the same form and epoch as a real
    // successor, so the difference lies in the proof and in the previous key it carries.
    SecretBytes foreign = test_key(9);
    vault_core::VaultKdf foreign_block = cheap_block(foreign.view(), "x", kWords);
    vault_core::RekeyedKdf other = rekey(foreign_block, foreign.view(), 4);
    stage_block(other.block, other.key.view());
    // It claims a link from epoch 1: only the old key can tell it is not ours.
    EXPECT_EQ(refusal(kNewPass), "vault_rekey_unlock_old_first");
    EXPECT_EQ(refusal(kNewPass, k1_.view()), "vault_rekey_unverified");
    // Both refusals leave the staged block in place, so it can be tried again once another key is
    // open.
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_incoming"), 1);

    // Settings that no key of the list opens.
    with_conn([](sync::Connection& c) { c.execute("DELETE FROM vault_incoming"); });
    vault_core::RekeyedKdf next = rekey(block1_, k1_.view(), 2);
    // The block itself is a proper successor, but its settings are sealed under a stranger's key.
    // The adoption fails after the key chain has been accepted, and the stored block still has to
    // be the old one.
    stage_block(next.block, foreign.view());
    EXPECT_EQ(refusal(kNewPass), "remote settings do not open");
    EXPECT_EQ(stored_kdf(), to_compact(vault_core::serialize_vault_kdf(block1_)));
}

TEST_F(AdoptKeyblock, NothingToAdopt) {
    vault_core::RekeyedKdf next = rekey(block1_, k1_.view(), 2);
    vault_core::VaultKdf v1 = next.block;
    // Turns the successor into a version-1 block: besides the version it loses the proof and the
    // previous keys, the two things that would link it to the local block.
    v1.v = 1;
    v1.rekey_proof.clear();
    v1.prev.clear();
    struct Case {
        std::string_view name;
        std::function<void()> plant;
        std::string_view secret;
    };
    // Each of these gives an empty result and no error. The local block is staged with "pw", its
    // right password, so it is passed over for being the block already held and not for a secret
    // that fails.
    const Case cases[] = {
        {"nothing staged", [] {}, kNewPass},
        {"only a tombstone", [&] { stage_text("", std::nullopt, std::nullopt, true); }, kNewPass},
        {"the local block", [&] { stage_block(block1_, k1_.view()); }, "pw"},
        {"a version-1 block", [&] { stage_block(v1, next.key.view()); }, kNewPass},
        {"no key block", [&] { stage_text(R"({"v":1,"sn":"","sc":""})"); }, kNewPass},
        {"a wrong secret", [&] { stage_block(next.block, next.key.view()); }, "not it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Staged rows add up, so the previous case is removed before the next one is planted.
        with_conn([](sync::Connection& conn) { conn.execute("DELETE FROM vault_incoming"); });
        c.plant();
        EXPECT_FALSE(adopt(c.secret));
    }
    // An older epoch than the local one.
    vault_core::RekeyedKdf third = rekey(next.block, next.key.view(), 3, "third");
    // The local vault is at epoch 3 while the staged block is at epoch 2. Its password is right,
    // and the adoption still has to leave it alone, or the vault would fall back to an older key.
    store_block(third.block);
    with_conn([](sync::Connection& conn) { conn.execute("DELETE FROM vault_incoming"); });
    stage_block(next.block, next.key.view());
    EXPECT_FALSE(adopt(kNewPass));
    // No local key block.
    with_conn([](sync::Connection& conn) { conn.execute("UPDATE vault_meta SET kdf = NULL"); });
    // The meta row exists here with an empty key block, which gives an empty result. A missing row
    // is an error, as the refusals test shows.
    EXPECT_FALSE(adopt("pw"));
}

TEST_F(AdoptKeyblock, Refusals) {
    struct Case {
        std::string staged;
        std::string_view error;
    };
    // Block versions 3 and 9 ask for an update whatever else they contain, while a version-2 block
    // without its other fields is unsupported. In the last case the missing sn is reported before
    // the empty block is looked at.
    const Case cases[] = {
        {"not json", "vault meta payload is not JSON: "},
        {R"({"v":1,"kdf":{"v":3},"sn":"","sc":""})", "vault_update_required"},
        {R"({"v":1,"kdf":{"v":9,"keyCheck":"x"},"sn":"","sc":""})", "vault_update_required"},
        {R"({"v":1,"kdf":{"v":2},"sn":"","sc":""})", "vault_kdf_unsupported"},
        {R"({"v":1,"kdf":{}})", "vault meta payload missing sn"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.staged);
        with_conn([](sync::Connection& conn) { conn.execute("DELETE FROM vault_incoming"); });
        stage_text(c.staged);
        // Compares as many characters as the expected text has, because the JSON error goes on
        // with the parser's own message.
        EXPECT_EQ(refusal(kNewPass).substr(0, c.error.size()), c.error);
    }
    with_conn([](sync::Connection& conn) { conn.execute("DELETE FROM vault_meta"); });
    // The last case's faulty record is still staged, so this error shows that the local meta row
    // is checked before the staged text is read.
    EXPECT_EQ(refusal(kNewPass), "vault_not_protected");
}


// The unlock falls back on the staged block when the typed secret is the
// password set on the other device.
TEST_F(AdoptKeyblock, TheUnlockAdoptsWhatOnlyTheNewSecretOpens) {
    vault_core::RekeyedKdf next = rekey(block1_, k1_.view(), 2);
    stage_block(next.block, next.key.view());
    VaultState state;
    with_vault_state(state, [&](VaultSession& s) {
        // This secret opens neither the local block nor the staged one. The empty adoption result
        // turns into the ordinary wrong-password error, and the session stays locked.
        EXPECT_EQ(error_of([&] { unlock_vault_session(s, db_, "not it"); }), "bad_passphrase");
        EXPECT_FALSE(s.unlocked());
        // The new password fails on the local block, which opens with "pw", and then opens the
        // staged one. The session has to end up with the adopted key, since the rows are sealed
        // under it from then on.
        unlock_vault_session(s, db_, kNewPass);
        ASSERT_TRUE(s.data_key);
        EXPECT_TRUE(std::ranges::equal(s.data_key->view(), next.key.view()));
    });
    EXPECT_EQ(data_of("a", next.key.view()), (Json{{"a", 1}}));
}


// The other device dropped its previous keys after their grace period: only
// the proof links the new key to ours, and only our open key can check it.
TEST_F(AdoptKeyblock, AProofWithoutThePreviousKeyNeedsTheOpenKey) {
    vault_core::RekeyedKdf next = rekey(block1_, k1_.view(), 2);
    // Takes out the previous keys and leaves the proof. The new password can then no longer reach
    // k1, so the rows could not be opened without the key passed in.
    next.block.prev.clear();
    stage_block(next.block, next.key.view());
    EXPECT_EQ(refusal(kNewPass), "vault_rekey_unlock_old_first");
    std::optional<SecretBytes> key = adopt(kNewPass, k1_.view());
    ASSERT_TRUE(key);
    EXPECT_EQ(data_of("b", next.key.view()), (Json{{"b", 1}}));
    // A key that is not this vault's current one proves nothing.
    with_conn([&](sync::Connection& c) {
        // The adoption above replaced the stored block, so the epoch-1 block goes back in to make
        // the staged one a successor again.
        c.execute("UPDATE vault_meta SET kdf = ?1", to_compact(vault_core::serialize_vault_kdf(block1_)));
    });
    stage_block(next.block, next.key.view());
    // A wrong open key gets the same answer as no key at all: the vault first has to be unlocked
    // with its own key.
    EXPECT_EQ(refusal(kNewPass, test_key(9).view()), "vault_rekey_unlock_old_first");
}

}  // namespace
}  // namespace zolvet::vault::test
