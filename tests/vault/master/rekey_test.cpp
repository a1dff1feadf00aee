/*
 * Exercises replacing a vault's data key: the sign-in check, the preconditions, the transaction
 * that seals items again, the commit through a session handle, and the removal of previous keys
 * and the snapshot copy. Rekey holds an old key and its block; its tests plant rows, run one step
 * and read the tables back. Grace extends it with a snapshot copy of a chosen age. MasterSet
 * stands apart and covers preparing and committing a first passphrase. Steps that take a time get
 * the fixed kNow, while the after-unlock pass takes none, so its test dates data from the system
 * clock.
 */
#include "vault/master/rekey.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "core/base64.h"
#include "vault/crypto/aad.h"
#include "vault/crypto/deletion.h"
#include "vault/crypto/open.h"
#include "vault/crypto/rekey_epoch.h"
#include "vault/crypto/vault_rows.h"
#include "vault/items/item_rows.h"
#include "vault/items/snapshot.h"
#include "vault/master/master_change.h"
#include "vault/master/rekey_adopt.h"
#include "vault/master/rekey_grace.h"
#include "vault/master/rekey_guards.h"
#include "vault/master/rekey_items.h"
#include "vault/session/key_block_writer.h"
#include "vault/session/meta.h"
#include "vault/sync/maintenance.h"
#include "vault/vault_fixture.h"

namespace zolvet::vault::test {
namespace {

namespace fs = std::filesystem;
constexpr std::int64_t kNow = 1'800'000'000;

// Binary mode keeps the bytes as they are, so comparing two results compares the files exactly.
std::string slurp(const fs::path& path) {
    std::ostringstream out;
    out << std::ifstream(path, std::ios::binary).rdbuf();
    return out.str();
}

std::string token_with(std::string_view claims, std::string_view tail = ".sig") {
    return "hdr." + encode_base64(claims, Base64Alphabet::UrlSafe, Base64Padding::None) + std::string(tail);
}

TEST(CheckRekeyAuth, Table) {
    // Both claims have to hold. For amr that means an array with an accepted factor in exact case:
    // otp, passkey and hwk pass, while pwd alone, OTP, the bare string "otp" and a missing claim
    // ask for a second factor.
    struct Case {
        std::string token;
        std::string expected;  // "" = accepted
    };
    // auth_time is pasted in as raw JSON, so a case can make it a string, a fraction or a number
    // too large for 64 bits. All three are refused as if there were no recent sign-in.
    auto claims = [](std::string auth_time, std::string amr) {
        return token_with("{\"auth_time\":" + auth_time + ",\"amr\":" + amr + "}");
    };
    const std::string now = std::to_string(kNow);
    // A sign-in counts as recent for 480 seconds and may lie up to 60 seconds ahead of kNow. Those
    // two edges pass, and 481 seconds back or 61 ahead is refused.
    const Case cases[] = {
        {claims(std::to_string(kNow - 480), R"(["pwd","otp"])"), ""},
        {claims(std::to_string(kNow - 481), R"(["otp"])"), "rekey_reauth_required"},
        {claims(std::to_string(kNow + 60), R"(["passkey"])"), ""},
        {claims(std::to_string(kNow + 61), R"(["passkey"])"), "rekey_reauth_required"},
        {claims("\"" + now + "\"", R"(["otp"])"), "rekey_reauth_required"},
        {claims(now + ".5", R"(["otp"])"), "rekey_reauth_required"},
        {claims("99999999999999999999", R"(["otp"])"), "rekey_reauth_required"},
        {claims(now, R"(["pwd"])"), "rekey_second_factor_required"},
        {claims(now, R"(["OTP"])"), "rekey_second_factor_required"},
        {claims(now, R"("otp")"), "rekey_second_factor_required"},
        {token_with("{\"auth_time\":" + now + "}"), "rekey_second_factor_required"},
        {"hdr." + encode_base64("{\"auth_time\":" + now + ",\"amr\":[\"mfa\"]}", Base64Alphabet::UrlSafe,
                                Base64Padding::None),
         "rekey_reauth_required"},  // two segments
        {"hdr." + encode_base64(R"({"auth_time":)" + now + R"(,"amr":["hwk"]})", Base64Alphabet::UrlSafe) + ".",
         ""},  // padded payload, empty signature
        {"hdr.!!!.sig", "rekey_reauth_required"},
        {token_with("[1,2]"), "rekey_reauth_required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token);
        // The table writes acceptance as an empty text, while error_of answers "<no error>", so
        // the one is mapped to the other here.
        EXPECT_EQ(error_of([&] { check_rekey_auth(c.token, kNow); }), c.expected.empty() ? "<no error>" : c.expected);
    }
    EXPECT_EQ(error_of([&] { check_rekey_auth(std::nullopt, kNow); }), "rekey_reauth_required");
}

class Rekey : public VaultDbTest {
protected:
    // The row takes whatever block_ holds at the time of the call. A test that wants a block with
    // previous keys must assign block_ first, as the Grace tests do.
    void plant_meta(std::string_view scope = kScope, std::string sync_default = "on") {
        VaultMetaRow row = meta_row(to_compact(vault_core::serialize_vault_kdf(block_)));
        row.workspace_id = std::string(scope);
        row.sync_default = std::move(sync_default);
        with_conn([&](sync::Connection& c) { insert_vault_meta(c, row); });
    }
    // updated_at 42 and version 7 are marks: the transaction test counts the rows that still have
    // both, to show that sealing an item again is not recorded as an edit. The vault id and item
    // id go in as associated data, so open_item has to join the same pair.
    void seal_item(std::string_view id, std::string_view sync_mode, std::span<const std::byte> key,
                   std::string_view scope = kScope) {
        auto sealed = vault_core::seal_vault_json(key, vault_core::aad_join(kVaultId, id), Json{{"secret", id}});
        with_conn([&](sync::Connection& c) {
            c.execute(
                "INSERT INTO vault_items (id, workspace_id, vault_id, item_type, name, sync_mode, created_at, nonce, "
                "data, updated_at, version) VALUES (?1, ?2, ?3, 'note', 'n', ?4, 'now', ?5, ?6, 42, 7)",
                id, scope, kVaultId, sync_mode, sealed.nonce, sealed.ciphertext);
        });
    }
    std::int64_t count(std::string_view sql) {
        return with_conn([&](sync::Connection& c) { return c.query_one<std::int64_t>(sql); });
    }
    Json open_item(std::string_view id, std::span<const std::byte> key) {
        return with_conn([&](sync::Connection& c) {
            auto nonce = c.query_one<std::string>("SELECT nonce FROM vault_items WHERE id = ?1", id);
            auto data = c.query_one<std::string>("SELECT data FROM vault_items WHERE id = ?1", id);
            return vault_core::vault_decrypt(key, vault_core::aad_join(kVaultId, id), nonce, data);
        });
    }
    // The key and the block in the result belong together, so keep one result and don't mix two
    // calls. The old key goes on the new block's prev list, which the Grace tests then date.
    vault_core::RekeyedKdf next_block() {
        return vault_core::build_rekeyed_kdf(kVaultId, block_, key_.view(), "new pass", kWords, kCheapCost,
                                             draw_rekey_material());
    }
    std::optional<VaultMetaRow> meta() {
        return with_conn([&](sync::Connection& c) { return load_vault_meta(c, kScope); });
    }

    // key_ must stay declared before block_: members are initialised in that order, and block_ is
    // built from key_.view().
    SecretBytes key_ = test_key();
    vault_core::VaultKdf block_ = cheap_block(key_.view(), "pass phrase", kWords);
};

TEST_F(Rekey, PreconditionsInTheirOrder) {
    const std::string fresh = token_with(R"({"auth_time":)" + std::to_string(kNow) + R"(,"amr":["otp"]})");
    // No meta row is planted until the end of this test, so these answers depend on the scope, the
    // token and the queued or staged rows.
    auto check = [&](std::string_view scope, std::optional<std::string_view> token) {
        return error_of([&] { with_conn([&](sync::Connection& c) { check_rekey_preconditions(c, scope, key_.view(), token, kNow); }); });
    };
    EXPECT_EQ(check(kScope, std::nullopt), "<no error>");  // a local vault needs no sign-in
    EXPECT_EQ(check("vault:ws1", std::nullopt), "rekey_reauth_required");
    EXPECT_EQ(check("vault:ws1", fresh), "<no error>");
    // This entry belongs to vault:ws1 and holds up that scope alone; the check of the local scope
    // right after it still passes.
    with_conn([](sync::Connection& c) {
        c.execute("INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at) "
                  "VALUES ('vault:ws1', 'vault_records', 'x', 'delete', '{}', 1)");
    });
    EXPECT_EQ(check("vault:ws1", fresh), "rekey_sync_pending");
    EXPECT_EQ(check(kScope, std::nullopt), "<no error>");
    // This staged row has no data and names no vault, and that is enough to hold up a re-key. The
    // next test shows staged rows that do not.
    with_conn([](sync::Connection& c) {
        c.execute("INSERT INTO vault_incoming (item_id, source, updated_at, received_at) VALUES ('a', 'pull', 1, 1)");
    });
    EXPECT_EQ(check(kScope, std::nullopt), "rekey_sync_pending");

    // The store step reports a missing row, then a missing block, before the sync checks.
    EXPECT_EQ(error_of([&] { rekey_prepare_store_step(db_, key_.view(), std::nullopt, kNow); }), "vault_locked");
    // The staged row from above is still there, so master_not_set also shows that the missing
    // block is reported ahead of rekey_sync_pending.
    with_conn([&](sync::Connection& c) { insert_vault_meta(c, meta_row(std::nullopt)); });
    EXPECT_EQ(error_of([&] { rekey_prepare_store_step(db_, key_.view(), std::nullopt, kNow); }), "master_not_set");
}

TEST_F(Rekey, StagedGroupsThatCanNeverApplyDoNotHoldIt) {
    plant_meta();
    // A record seals the item's body and its meta part separately, each with its own associated
    // data: n and c carry the first, mn and mc the second. The key is a parameter so that a
    // well-formed record can be made that this vault's key does not open.
    auto record = [](std::span<const std::byte> key, std::string_view id) {
        auto d = vault_core::seal_vault_json(key, vault_core::item_aad(kVaultId, id), Json{{"a", 1}});
        auto m = vault_core::seal_vault_json(key, vault_core::item_meta_aad(kVaultId, id), Json{{"type", "note"}});
        return to_compact(Json{{"v", 1}, {"n", d.nonce}, {"c", d.ciphertext}, {"mn", m.nonce}, {"mc", m.ciphertext}});
    };
    auto stage = [&](std::string_view id, std::string data, std::optional<std::string> vault_id = {}) {
        with_conn([&](sync::Connection& c) {
            c.execute("INSERT INTO vault_incoming (item_id, source, data, vault_id, updated_at, received_at) "
                      "VALUES (?1, 'pull', ?2, ?3, 1, 1)",
                      id, data, vault_id);
        });
    };
    auto check = [&] {
        return error_of([&] {
            with_conn([&](sync::Connection& c) { check_rekey_preconditions(c, kScope, key_.view(), std::nullopt, kNow); });
        });
    };
    // Three rows that can't be applied here: one names another vault, one is sealed under a
    // foreign key and one is no record at all. They would stay staged however long a re-key waited
    // for them, so waiting would block it for good.
    const SecretBytes other = test_key(9);
    stage("elsewhere", record(key_.view(), "elsewhere"), "another-vault");
    stage("unkeyed", record(other.view(), "unkeyed"));
    stage("junk", "{}");
    EXPECT_EQ(check(), "<no error>");
    EXPECT_EQ(error_of([&] { rekey_prepare_store_step(db_, key_.view(), std::nullopt, kNow); }), "<no error>");
    // A record a drain would apply now still holds it.
    stage("fresh", record(key_.view(), "fresh"));
    EXPECT_EQ(check(), "rekey_sync_pending");
    with_conn([](sync::Connection& c) { c.execute("DELETE FROM vault_incoming WHERE item_id = 'fresh'"); });
    // A meta record anyone could have written does not; a re-key made on
    // another device of this vault, to adopt first, does.
    auto meta_record = [](std::span<const std::byte> key, const Json& block) {
        // The block itself is the associated data, so settings sealed beside one block do not open
        // beside another.
        auto s = vault_core::seal_vault_json(key, vault_core::settings_aad(kVaultId, block), Json{{"syncDefault", "on"}});
        return to_compact(Json{{"v", 1}, {"kdf", block}, {"sn", s.nonce}, {"sc", s.ciphertext}});
    };
    stage("__meta__", "{}");
    EXPECT_EQ(check(), "<no error>");
    with_conn([](sync::Connection& c) { c.execute("DELETE FROM vault_incoming WHERE item_id = '__meta__'"); });
    vault_core::RekeyedKdf elsewhere = next_block();
    stage("__meta__", meta_record(elsewhere.key.view(), vault_core::serialize_vault_kdf(elsewhere.block)));
    EXPECT_EQ(check(), "rekey_sync_pending");
    // The checks leave the staged rows alone: elsewhere, unkeyed, junk and the last meta record
    // are still there. The other two were deleted by the test itself.
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_incoming"), 4);
}

TEST_F(Rekey, TransactionReSealsLiveItemsQueuesWhatSyncsAndKeepsDeletes) {
    plant_meta(kScope, "off");
    seal_item("a-on", "on", key_.view());
    seal_item("b-inherit", "inherit", key_.view());
    seal_item("c-off", "off", key_.view());
    // A tombstone has no nonce or data to seal again, so it is passed over, and report.items is 3
    // with four rows in the table.
    add_item(conn(), "d-tomb", true, false);
    // No item row stands behind "old", so nothing queues it anew. Its absence afterwards shows
    // that the old upserts were removed and not merely replaced.
    with_conn([](sync::Connection& c) {
        c.execute("INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at) VALUES "
                  "(?1, 'vault_records', 'old', 'upsert', '{}', 1), (?1, 'vault_records', 'gone', 'delete', '{}', 1)",
                  kScope);
    });
    vault_core::RekeyedKdf next = next_block();
    VaultMetaRow row = *meta();
    RekeyReport report = with_conn([&](sync::Connection& c) {
        return apply_rekey_transaction(c, kScope, row, key_.view(), next.key.view(), next.block);
    });
    EXPECT_EQ(report.items, 3u);
    EXPECT_EQ(report.queued, 1u);  // only "on": the vault's default is off
    EXPECT_EQ(report.key_epoch, 2u);
    // Each item's secret is its own id, so a match shows both that the row opens under the new key
    // and that no contents were swapped between rows.
    for (std::string_view id : {"a-on", "b-inherit", "c-off"}) EXPECT_EQ(open_item(id, next.key.view())["secret"], id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_items WHERE version = 7 AND updated_at = 42"), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_items WHERE id = 'd-tomb' AND nonce IS NULL"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE entity_id = 'old'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE entity_id = 'gone' AND op = 'delete'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE entity_id = 'a-on' AND op = 'upsert'"), 1);
    // The meta record is queued even though the vault's default is off, and it is not part of
    // report.queued, which counts just a-on.
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE entity_id = '__meta__'"), 1);
    EXPECT_EQ(meta()->rev, 1);
}

// A re-key drops the queued upserts, sealed under the old key; a queued
// deletion keeps going out sealed with its time, under the new key, ahead
// of its delete.
TEST_F(Rekey, AQueuedDeletionIsSealedAgainUnderTheNewKey) {
    plant_meta();
    seal_item("x", "on", key_.view());
    // 5000 is the deletion time in milliseconds. It must come back as 1970-01-01T00:00:05.000Z in
    // the payload opened at the end.
    with_conn([&](sync::Connection& c) { tombstone_item_row(c, kScope, "x", 5000, key_.view()); });
    vault_core::RekeyedKdf next = next_block();
    VaultMetaRow row = *meta();
    with_conn([&](sync::Connection& c) {
        return apply_rekey_transaction(c, kScope, row, key_.view(), next.key.view(), next.block);
    });
    std::vector<std::pair<std::string, std::string>> queued = with_conn([](sync::Connection& c) {
        std::vector<std::pair<std::string, std::string>> out;
        // Ordering by seq gives the order in which the entries were queued, which is what the test
        // is about: the sealed deletion has to stand in front of the plain delete.
        sync::Statement st = c.prepare("SELECT op, fields FROM outbox WHERE entity_id = 'x' ORDER BY seq");
        while (st.step()) out.emplace_back(st.get<std::string>(0), st.get<std::string>(1));
        return out;
    });
    ASSERT_EQ(queued.size(), 2u);
    // Compares three values at once: the op of the first entry, then the op and fields of the
    // second, whose fields are the JSON text null.
    EXPECT_EQ(std::make_pair(queued[0].first, queued[1]),
              std::make_pair(std::string("upsert"), std::make_pair(std::string("delete"), std::string("null"))));
    Json set = parse_strict(queued[0].second)["set"];
    EXPECT_EQ(set["key_epoch"], 2);
    // The new key alone is offered, under epoch 2 to match key_epoch in the queued record. If the
    // payload were still sealed under the old key, it would not open here.
    vault_core::HeldKeys under_new;
    under_new.push_back({2, next.key.clone()});
    EXPECT_EQ(vault_core::open_deletion_with_held_keys(under_new, kVaultId, "x", set["payload"].get<std::string>()),
              (Json{{"deleted", true}, {"updatedAt", "1970-01-01T00:00:05.000Z"}}));
}

TEST_F(Rekey, NewKeyBlocksLeaveTheSettingsTime) {
    // The meta row's time is its settings' time, sealed with them for the
    // other devices: a new key block (a re-key, a new passphrase wrap)
    // changes no setting, and stamped with its own time the unchanged
    // settings would outrank a change made elsewhere before it.
    constexpr std::int64_t kSettingsAt = 1767323045678;  // 2026-01-02T03:04:05.678Z
    // Looks at what the other devices would receive and not at the local row. The settings open
    // just with the key they were sealed under and the block queued beside them, so this also
    // checks that the two match.
    auto queued_settings = [&](std::span<const std::byte> key) {
        std::string fields = with_conn([](sync::Connection& c) {
            return c.query_one<std::string>("SELECT fields FROM outbox WHERE entity_id = '__meta__' AND op = 'upsert'");
        });
        vault_core::MetaPayload payload =
            vault_core::parse_vault_meta_payload(parse_strict(fields)["set"]["payload"].get<std::string>());
        return vault_core::vault_decrypt(key, vault_core::settings_aad(kVaultId, payload.kdf), payload.sn, payload.sc);
    };
    // Each road writes a block in its own way and returns a copy of the key, because the new key
    // of a re-key lives in a local variable that ends with the call.
    struct Road {
        std::string_view name;
        std::function<SecretBytes(const VaultMetaRow&)> write;  // answers the key the record is sealed under
    };
    const Road roads[] = {
        {"re-key", [&](const VaultMetaRow& row) {
             vault_core::RekeyedKdf next = next_block();
             with_conn([&](sync::Connection& c) {
                 apply_rekey_transaction(c, kScope, row, key_.view(), next.key.view(), next.block);
             });
             return next.key.clone();
         }},
        {"key block rewrite", [&](const VaultMetaRow&) {
             // The block gets a date of its own, 2026-06-01, months after the settings'
             // 2026-01-02. Had the writer stamped the row with the block's time, the checks below
             // would see June.
             vault_core::VaultKdf rewritten = block_;
             rewritten.updated_at = "2026-06-01T00:00:00Z";
             with_conn([&](sync::Connection& c) {
                 write_kdf_transaction(c, kScope, kVaultId, key_.view(), rewritten, std::nullopt);
             });
             return key_.clone();
         }},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        // Both roads use the same database. The second needs the first one's meta row gone before
        // it plants its own, and an empty outbox so that queued_settings reads the record of this
        // round.
        with_conn([](sync::Connection& c) { c.execute_batch("DELETE FROM vault_meta; DELETE FROM outbox;"); });
        plant_meta(kScope, "off");
        with_conn([&](sync::Connection& c) { c.execute("UPDATE vault_meta SET updated_at = ?1", kSettingsAt); });
        SecretBytes sealed_under = road.write(*meta());
        EXPECT_EQ(meta()->updated_at, kSettingsAt);
        Json settings = queued_settings(sealed_under.view());
        EXPECT_EQ(settings["updatedAt"], "2026-01-02T03:04:05.678Z");
        EXPECT_EQ(settings["syncDefault"], "off");
    }
}

TEST_F(Rekey, OneUnreadableItemChangesNothing) {
    plant_meta();
    seal_item("a", "on", key_.view());
    // Item b is sealed under a foreign key and comes after a. By the time it fails, a may already
    // have been sealed again, so the checks below depend on the whole transaction being rolled
    // back.
    seal_item("b", "on", test_key(9).view());
    std::string before = to_compact(Json(*meta()->kdf));
    vault_core::RekeyedKdf next = next_block();
    VaultMetaRow row = *meta();
    EXPECT_EQ(error_of([&] {
                  with_conn([&](sync::Connection& c) {
                      apply_rekey_transaction(c, kScope, row, key_.view(), next.key.view(), next.block);
                  });
              }),
              "vault_rekey_item_unreadable:b");
    EXPECT_EQ(to_compact(Json(*meta()->kdf)), before);
    EXPECT_EQ(open_item("a", key_.view())["secret"], "a");
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 0);
}

TEST_F(Rekey, ReencryptTriesPreviousKeysInOrderAndQueuesNothing) {
    plant_meta();
    seal_item("a", "on", key_.view());
    seal_item("b", "on", test_key(9).view());
    SecretBytes new_key = test_key(3);
    std::vector<PreviousKey> keys;
    // Item b opens with the first key and a with the second, so a count of 2 needs the search to
    // go on past a key that fails.
    keys.push_back({5, test_key(9)});
    keys.push_back({4, key_.clone()});
    EXPECT_EQ(with_conn([&](sync::Connection& c) { return reencrypt_items_for_rekey(c, kScope, keys, new_key.view()); }),
              2u);
    EXPECT_EQ(open_item("a", new_key.view())["secret"], "a");
    EXPECT_EQ(open_item("b", new_key.view())["secret"], "b");
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 0);
    // Both items are under new_key by now, yet with an empty list the call still fails on the
    // first of them: the new key is not tried for opening.
    EXPECT_EQ(error_of([&] {
                  with_conn([&](sync::Connection& c) { reencrypt_items_for_rekey(c, kScope, {}, new_key.view()); });
              }),
              "vault_rekey_item_unreadable:a");
}

TEST_F(Rekey, CommitKeepsTheHandleOnlyForRetryableRefusals) {
    plant_meta("vault:ws1");
    // commit_prepared_handle is given no scope. This scope_id is what leads it to vault:ws1, where
    // a sign-in is required.
    with_conn([](sync::Connection& c) { c.execute("INSERT INTO vault_device (key, value) VALUES ('scope_id', 'vault:ws1')"); });
    VaultState state;
    vault_core::RekeyedKdf next = next_block();
    // The change carries the block it was built on. The commit compares it with the stored one and
    // goes on if they are equal; the next test covers the case where they differ.
    Json expected = vault_core::serialize_vault_kdf(block_);
    with_vault_state(state, [&](VaultSession& s) {
        install_data_key(s, key_.clone());
        // A clone is parked, since next.key is needed after the commit to compare with the
        // session's key.
        park_rekey_change(s, "h", new_rekey_change(s.clock, std::string(kVaultId), next.block, next.key.clone(), expected));
        // A handle of another kind: committing it as a re-key answers handle_expired but does not
        // remove it, so two handles remain until the commit that succeeds.
        put_prepared(s, "set", new_bootstrap_change(s.clock, "v", block_, key_.clone()));
    });
    auto prepared = [&] { return with_vault_state(state, [](VaultSession& s) { return s.prepared.size(); }); };
    // Signed out on a synced scope: refused, the handle stays.
    EXPECT_EQ(error_of([&] { commit_prepared_handle(state, db_, "h", std::nullopt, kNow); }), "rekey_reauth_required");
    EXPECT_EQ(error_of([&] { commit_prepared_handle(state, db_, "set", std::nullopt, kNow); }), "handle_expired");
    EXPECT_EQ(prepared(), 2u);
    const std::string fresh = token_with(R"({"auth_time":)" + std::to_string(kNow) + R"(,"amr":["otp"]})");
    RekeyReport report = commit_prepared_handle(state, db_, "h", fresh, kNow);
    EXPECT_EQ(report.key_epoch, 2u);
    EXPECT_EQ(prepared(), 0u);  // every handle goes with the old key
    // The session has to switch to the new key together with the stored rows; with the old one it
    // could no longer open the items.
    with_vault_state(state, [&](VaultSession& s) {
        EXPECT_TRUE(constant_time_equal(s.data_key->view(), next.key.view()));
    });
    EXPECT_EQ(error_of([&] { commit_prepared_handle(state, db_, "h", fresh, kNow); }), "handle_expired");
}

TEST_F(Rekey, CommitRefusesAMovedKeyBlockAndSpendsTheHandle) {
    plant_meta();
    VaultState state;
    vault_core::RekeyedKdf next = next_block();
    with_vault_state(state, [&](VaultSession& s) {
        install_data_key(s, key_.clone());
        // The expected block {"v":1} can't equal the stored one, which stands for a block replaced
        // after this change was prepared.
        park_rekey_change(s, "h", new_rekey_change(s.clock, std::string(kVaultId), next.block, next.key.clone(),
                                                   Json{{"v", 1}}));
    });
    EXPECT_EQ(error_of([&] { commit_prepared_handle(state, db_, "h", std::nullopt, kNow); }), "master_changed_elsewhere");
    // A later sign-in would not help here, because the change was built on a block that is no
    // longer the stored one. The first refusal therefore used up the handle, and the second call
    // finds none.
    EXPECT_EQ(error_of([&] { commit_prepared_handle(state, db_, "h", std::nullopt, kNow); }), "handle_expired");
}

class Grace : public Rekey {
protected:
    fs::path copy() { return dir_.path() / "vault.snapshot.pre-rekey.json"; }
    // Pruning goes by the file's modification time, so the age is counted back from kNow and set
    // on the file. The stream is a temporary that closes at the end of its statement; kept open, a
    // later flush could overwrite the time set next. Calling this again also brings back a copy
    // that an earlier case deleted.
    void plant_copy(std::int64_t age_secs) {
        std::ofstream(copy()) << "{}";
        auto written = std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(kNow - age_secs)));
        fs::last_write_time(copy(), written);
    }
    static vault_core::PrevKey prev_at(std::optional<std::int64_t> at) {
        vault_core::PrevKey entry;
        if (at) entry.at = vault_core::utc_from_unix_secs(*at);
        return entry;
    }
};

TEST_F(Grace, PruneWalk) {
    struct Case {
        const char* name;
        std::vector<std::optional<std::int64_t>> prev;  // `at` of each entry
        std::int64_t copy_age;
        bool deleted;
    };
    // The window is 2,592,000 seconds, or 30 days, and its edge counts as past. A copy goes when
    // it is that old itself, or when all entries are dated and that old, which an empty list
    // satisfies. An undated entry keeps a young copy, as its age is unknown. With entries
    // 3,000,000 and 2,591,999 seconds old, the younger one decides and the copy stays.
    const Case cases[] = {
        {"empty list", {}, 10, true},
        {"undated entry, young copy", {std::nullopt}, 10, false},
        {"all entries past the window", {kNow - 2'592'000, kNow - 3'000'000}, 10, true},
        {"an entry just inside", {kNow - 3'000'000, kNow - 2'591'999}, 10, false},
        {"old copy whatever the entries", {kNow}, 2'592'000, true},
        {"copy a second younger", {kNow}, 2'591'999, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plant_copy(c.copy_age);
        std::vector<vault_core::PrevKey> prev;
        for (auto at : c.prev) prev.push_back(prev_at(at));
        with_conn([&](sync::Connection& conn) { prune_pre_rekey_snapshot(conn, prev, kNow); });
        EXPECT_EQ(!fs::exists(copy()), c.deleted);
    }
}

TEST_F(Grace, WriteCopiesThePrivateSnapshotOnlyWhenThereIsOne) {
    with_conn([&](sync::Connection& c) { write_pre_rekey_snapshot(c); });
    EXPECT_FALSE(fs::exists(copy()));
    plant_meta();
    with_conn([&](sync::Connection& c) {
        // The refresh has to come first, as it writes the vault.snapshot.json that is then copied.
        // The call at the top of the test had none to copy and left no file.
        refresh_vault_snapshot_logged(c, kScope);
        write_pre_rekey_snapshot(c);
    });
    // The mask keeps all permission bits, so the comparison is exact: read and write for the
    // owner, and a single bit for group or others would fail it.
    EXPECT_EQ(fs::status(copy()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(slurp(copy()), slurp(dir_.path() / "vault.snapshot.json"));
}

// After an unlock: a protected vault stranded under vault:local moves into
// the device's account scope and is reconciled there; being synced, it keeps
// a previous key past the grace period.
TEST_F(Grace, AfterUnlockRescuesReconcilesAndKeepsOldKeysOfASyncedVault) {
    vault_core::RekeyedKdf next = next_block();
    // Making the re-keyed block the current one gives the planted row a previous key to keep or
    // drop.
    block_ = next.block;
    // 3,000,000 seconds is past the 2,592,000 of the grace period, so age alone would allow this
    // entry to be dropped, and keeping it must come from the vault being synced. The pass takes no
    // time argument, hence the system clock here.
    block_.prev.at(0).at = vault_core::utc_from_unix_secs(std::int64_t(unix_now_secs()) - 3'000'000);
    plant_meta();
    seal_item("a", "on", next.key.view());
    with_conn([](sync::Connection& c) { vault_core::vault_device_set(c, "scope_id", "vault:u1"); });

    run_after_unlock_pass(db_, next.key.view());
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_meta WHERE workspace_id = 'vault:u1'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_items WHERE workspace_id = 'vault:u1'"), 1);
    // Enrolled, nothing acknowledged or queued: the meta record and every
    // live item are queued.
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE workspace_id = 'vault:u1' AND entity_type = 'vault_records'"), 2);
    auto stored = with_conn([&](sync::Connection& c) { return load_vault_meta(c, "vault:u1"); });
    EXPECT_EQ(vault_core::parse_vault_kdf(parse_strict(*stored->kdf))->prev.size(), 1u);

    // The same vault unsynced drops the old key.
    with_conn([](sync::Connection& c) {
        // Takes away the scope_id and the queued records and moves the rows back to vault:local,
        // so the next pass sees an unsynced vault. The previous key is still in the block, as the
        // check above has shown.
        c.execute("DELETE FROM vault_device");
        c.execute("DELETE FROM outbox");
        c.execute("UPDATE vault_meta SET workspace_id = 'vault:local'");
        c.execute("UPDATE vault_items SET workspace_id = 'vault:local'");
    });
    run_after_unlock_pass(db_, next.key.view());
    stored = with_conn([&](sync::Connection& c) { return load_vault_meta(c, "vault:local"); });
    EXPECT_EQ(vault_core::parse_vault_kdf(parse_strict(*stored->kdf))->prev.size(), 0u);
}

TEST_F(Grace, RekeyLocalVaultItemsConditions) {
    vault_core::RekeyedKdf next = next_block();
    block_ = next.block;
    // Exactly 2,592,000 seconds is the first age at which an entry may be dropped, so the refusals
    // below can't be put down to its date.
    block_.prev.at(0).at = vault_core::utc_from_unix_secs(kNow - 2'592'000);
    plant_meta("vault:ws1");
    auto run = [&](std::string_view scope, std::span<const std::byte> key, bool forced) {
        return with_conn([&](sync::Connection& c) { return rekey_local_vault_items(c, scope, key, kNow, forced); });
    };
    EXPECT_FALSE(run("vault:ws1", next.key.view(), false));  // synced scope, not forced
    EXPECT_FALSE(run("vault:ws1", key_.view(), true));       // not the block's key
    with_conn([](sync::Connection& c) {
        c.execute("INSERT INTO vault_incoming (item_id, source, updated_at, received_at) VALUES ('a', 'pull', 1, 1)");
    });
    EXPECT_FALSE(run("vault:ws1", next.key.view(), true));  // rows staged from the cloud
    with_conn([](sync::Connection& c) { c.execute("DELETE FROM vault_incoming"); });
    // The copy is just 10 seconds old, so its own age would keep it. It goes because the run
    // empties the list of previous keys, as in the empty list case of PruneWalk.
    plant_copy(10);
    EXPECT_TRUE(run("vault:ws1", next.key.view(), true));
    EXPECT_FALSE(fs::exists(copy()));
    auto stored = with_conn([&](sync::Connection& c) { return load_vault_meta(c, "vault:ws1"); });
    EXPECT_EQ(vault_core::parse_vault_kdf(parse_strict(*stored->kdf))->prev.size(), 0u);
    EXPECT_FALSE(run("vault:ws1", next.key.view(), true));  // nothing left to remove
}

TEST_F(Grace, ForgetCloudCopy) {
    plant_meta();
    add_item(conn(), "a", false, true);
    with_conn([](sync::Connection& c) {
        c.execute("UPDATE vault_items SET server_seq = 5");
        c.execute("INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at) "
                  "VALUES ('vault:local', 'vault_records', 'a', 'upsert', '{}', 1)");
        c.execute("INSERT INTO sync_state (workspace_id, target) VALUES ('vault:local', 'cloud')");
        c.execute("INSERT INTO vault_device (key, value) VALUES ('last_synced_at', '1')");
        forget_vault_cloud_copy(c);
    });
    // COUNT(server_seq) skips nulls, so its part of the sum is zero once the numbers are cleared,
    // even though the item stays. The next check makes sure that it did stay.
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox") + count("SELECT COUNT(*) FROM sync_state") +
                  count("SELECT COUNT(*) FROM vault_device") + count("SELECT COUNT(server_seq) FROM vault_items"),
              0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_items WHERE workspace_id = 'vault:local'"), 1);

    // A synced scope moves to vault:local ...
    with_conn([](sync::Connection& c) {
        // Puts the same rows under a synced scope and records it as scope_id. No row is left under
        // vault:local, so the move has a free place to go.
        c.execute("UPDATE vault_meta SET workspace_id = 'vault:ws1'");
        c.execute("UPDATE vault_items SET workspace_id = 'vault:ws1'");
        c.execute("INSERT INTO vault_device (key, value) VALUES ('scope_id', 'vault:ws1')");
        forget_vault_cloud_copy(c);
    });
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_meta WHERE workspace_id = 'vault:local'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_device WHERE key = 'scope_id'"), 0);
    // ... unless vault:local already has a meta row: then nothing changes.
    plant_meta("vault:ws1");
    with_conn([](sync::Connection& c) { c.execute("INSERT INTO vault_device (key, value) VALUES ('scope_id', 'vault:ws1')"); });
    // Any error will do here. What counts is that the call fails and that scope_id is still set
    // afterwards, so a refused move leaves the device tied to its scope.
    EXPECT_NE(error_of([&] { with_conn([](sync::Connection& c) { forget_vault_cloud_copy(c); }); }), "<no error>");
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_device WHERE key = 'scope_id'"), 1);
}

}  // namespace
}  // namespace zolvet::vault::test

namespace zolvet::vault::test {
namespace {

// Gives the same cost on each run where the program would otherwise measure one, so the test does
// not depend on the speed of the machine.
const KdfCalibration kFixedCost = [] { return sync::KdfParams{19456, 1, 1}; };

class MasterSet : public VaultDbTest {
protected:
    // Sets up a vault whose item is already sealed under key_ while its meta row has no block. The
    // row can't tell which key is right, so a session key is judged by whether it opens the item.
    void SetUp() override {
        with_conn([&](sync::Connection& c) { insert_vault_meta(c, meta_row(std::nullopt)); });
        auto sealed = vault_core::seal_vault_json(key_.view(), vault_core::aad_join(kVaultId, "a"), Json{{"k", 1}});
        with_conn([&](sync::Connection& c) {
            c.execute("INSERT INTO vault_items (id, workspace_id, vault_id, item_type, name, created_at, nonce, data, "
                      "updated_at) VALUES ('a', ?1, ?2, 'note', 'n', 'now', ?3, ?4, 1)",
                      kScope, kVaultId, sealed.nonce, sealed.ciphertext);
        });
    }
    SecretBytes key_ = test_key();
    VaultState state_;
};

TEST_F(MasterSet, TheSessionKeyMustOpenAnItemThenTheCommitProtectsTheVault) {
    constexpr std::string_view kPass = "Lantern orchard velvet 42!";
    // The session goes through three states: no key, a key that does not open the item, then the
    // right one. The second must be refused, since a block wrapping that key would leave the
    // stored item unreadable behind the new passphrase.
    EXPECT_EQ(error_of([&] { prepare_master_set(state_, db_, kPass, kPass, std::nullopt, kFixedCost); }), "vault_locked");
    with_vault_state(state_, [&](VaultSession& s) { install_data_key(s, test_key(9)); });
    EXPECT_EQ(error_of([&] { prepare_master_set(state_, db_, kPass, kPass, std::nullopt, kFixedCost); }), "vault_key_mismatch");
    with_vault_state(state_, [&](VaultSession& s) { install_data_key(s, key_.clone()); });
    RecoveryKit kit = prepare_master_set(state_, db_, kPass, kPass, std::nullopt, kFixedCost);
    EXPECT_EQ(kit.words.size(), 12u);
    int events = 0;
    VaultStatus status = commit_master_set(state_, db_, kit.handle, [&] { ++events; }, nullptr);
    EXPECT_EQ(events, 1);
    EXPECT_TRUE(status.unlocked);
    EXPECT_TRUE(status.is_protected);
    // Reads the block back from the database and opens it with the passphrase. It must yield the
    // very key the session had, because the item was sealed under that key before the passphrase
    // existed.
    auto row = with_conn([&](sync::Connection& c) { return load_vault_meta(c, kScope); });
    auto block = vault_core::parse_vault_kdf(parse_strict(*row->kdf));
    EXPECT_TRUE(constant_time_equal(vault_core::open_vault_key(kVaultId, *block, kPass).key.view(), key_.view()));
    // A handle is good for one successful commit; using it again finds nothing prepared.
    EXPECT_EQ(error_of([&] { commit_master_set(state_, db_, kit.handle, [] {}, nullptr); }), "handle_expired");
}

}  // namespace
}  // namespace zolvet::vault::test
