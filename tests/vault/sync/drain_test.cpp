#include "vault/sync/drain.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core/runtime.h"
#include "lib/app.h"

#include "vault/crypto/aad.h"
#include "vault/crypto/deletion.h"
#include "vault/crypto/keyblock.h"
#include "vault/crypto/merge.h"
#include "vault/crypto/rekey_epoch.h"
#include "vault/items/item_rows.h"
#include "vault/session/meta.h"
#include "vault/sync/maintenance.h"
#include "vault/vault_fixture.h"

namespace zolvet::vault::test {
namespace {

class Drain : public VaultDbTest {
protected:
    Drain() {
        Json block = vault_core::serialize_vault_kdf(cheap_block(key_.view(), "pw", kWords));
        VaultMetaRow row = meta_row(to_compact(block));
        with_conn([&](sync::Connection& c) { insert_vault_meta(c, row); });
    }

    // An item record as another device seals it.
    static std::string payload(std::span<const std::byte> key, std::string_view id, const Json& data,
                               const Json& meta, int v = 1) {
        auto d = vault_core::seal_vault_json(key, vault_core::item_aad(kVaultId, id), data);
        auto m = vault_core::seal_vault_json(key, vault_core::item_meta_aad(kVaultId, id), meta);
        return to_compact(Json{{"v", v}, {"n", d.nonce}, {"c", d.ciphertext}, {"mn", m.nonce}, {"mc", m.ciphertext}});
    }
    std::string payload(std::string_view id, const Json& data, const Json& meta = Json{{"type", "note"}}) {
        return payload(key_.view(), id, data, meta);
    }
    void stage(std::string_view id, std::optional<std::string> data, std::optional<std::string> vault_id = {},
               std::optional<std::int64_t> version = {}, std::optional<std::int64_t> server_seq = {},
               std::int64_t updated_at = 1000) {
        with_conn([&](sync::Connection& c) {
            c.execute("INSERT INTO vault_incoming (item_id, source, deleted, data, vault_id, version, server_seq, "
                      "updated_at, received_at) VALUES (?1, 'pull', ?2, ?3, ?4, ?5, ?6, ?7, 1)",
                      id, !data.has_value(), data.value_or("{}"), vault_id, version, server_seq, updated_at);
        });
    }
    StagedGroupFate fate(std::string_view id) {
        return with_conn([&](sync::Connection& c) { return staged_item_group_fate(c, kScope, id, key_.view()); });
    }
    DrainReport drain(bool locked = false) {
        return with_conn([&](sync::Connection& c) {
            return drain_staged_vault_rows(c, locked ? std::nullopt
                                                     : std::optional<std::span<const std::byte>>(key_.view()));
        });
    }
    void put_local(std::string_view id, const Json& data, std::int64_t updated_at, bool deleted = false) {
        auto sealed = vault_core::seal_vault_json(key_.view(), vault_core::item_aad(kVaultId, id), data);
        VaultItemRow row{std::string(id), std::string(kScope), std::string(kVaultId), "note", "local", "{}", false,
                         "inherit", "2026-01-01T00:00:00Z", sealed.nonce, sealed.ciphertext, updated_at, 3, false,
                         std::nullopt};
        with_conn([&](sync::Connection& c) {
            upsert_vault_item_row(c, row, std::nullopt);
            if (deleted) tombstone_item_row(c, kScope, id, updated_at, std::nullopt);
        });
    }
    std::optional<VaultItemRow> row(std::string_view id) {
        return with_conn([&](sync::Connection& c) { return load_vault_item_row(c, kScope, id); });
    }
    Json data_of(std::string_view id) {
        auto r = row(id);
        return vault_core::vault_decrypt(key_.view(), vault_core::item_aad(kVaultId, id), *r->nonce, *r->data);
    }
    std::int64_t count(std::string_view sql) {
        return with_conn([&](sync::Connection& c) { return c.query_one<std::int64_t>(sql); });
    }
    std::int64_t staged() { return count("SELECT COUNT(*) FROM vault_incoming"); }
    std::int64_t queued() { return count("SELECT COUNT(*) FROM outbox WHERE entity_type = 'vault_records'"); }

    SecretBytes key_ = test_key(5);
    SecretBytes foreign_ = test_key(6);
};

TEST_F(Drain, NothingStagedIsAllZeros) { EXPECT_EQ(drain(), DrainReport{}); }

TEST_F(Drain, WalkSettlesTheVersionsOfOneGroup) {
    const Json v1{{"a", 1}, {"only1", true}}, v2{{"a", 2}}, v3{{"a", 3}, {"only3", true}};
    // A tombstone in between: the version before it takes no part.
    stage("tomb", payload("tomb", v1));
    stage("tomb", std::nullopt, {}, {}, {}, 2000);
    stage("tomb", payload("tomb", v2), {}, {}, {}, 3000);
    // A superseded version no held key opens is passed over; 1 and 3 merge.
    stage("gap", payload("gap", v1));
    stage("gap", payload(foreign_.view(), "gap", v2, Json{{"type", "note"}}));
    stage("gap", payload("gap", v3));
    // The newest version must open: the whole group stays.
    stage("stuck", payload("stuck", v1));
    stage("stuck", payload(foreign_.view(), "stuck", v2, Json{{"type", "note"}}));
    // Payload version 2 only for passkey records.
    stage("v2note", payload(key_.view(), "v2note", v1, Json{{"type", "note"}}, 2));
    stage("v2pk", payload(key_.view(), "v2pk", Json{{"passkeys", Json::array()}}, Json{{"type", "passkey"}}, 2));
    stage("broken", "not json");

    EXPECT_EQ(drain(), (DrainReport{3, 0, 0, 3}));
    EXPECT_EQ(data_of("tomb"), v2);
    EXPECT_EQ(data_of("gap"), vault_core::merge_item_data(v1, v3, 1000, 1000));
    EXPECT_FALSE(row("stuck"));
    EXPECT_FALSE(row("v2note"));
    EXPECT_EQ(row("v2pk")->item_type, "passkey");
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_incoming WHERE item_id IN ('stuck','v2note','broken')"), 4);
    EXPECT_EQ(staged(), 4);
    EXPECT_EQ(drain(), (DrainReport{0, 0, 0, 3}));  // kept and tried again
}

TEST_F(Drain, TheTimeSealedInAVersionOutranksTheCloudsStamp) {
    // 2026-01-02T03:04:05.678Z
    constexpr std::int64_t kSealed = 1767323045678;
    struct Case {
        std::string id;
        Json meta;
        std::int64_t local_at;
        std::int64_t cloud_at;
        std::string expected;
    };
    const Json sealed{{"type", "note"}, {"updatedAt", "2026-01-02T03:04:05.678Z"}};
    const Case cases[] = {
        // A record served again under a later stamp stays older than the edit made here.
        {"replayed", sealed, kSealed + 1, kSealed + 5000, "local"},
        // A remote edit later in the same second wins over the local one.
        {"same-second", sealed, kSealed - 1, 0, "remote"},
        // Whole seconds, as other writers seal them, still count.
        {"whole", Json{{"type", "note"}, {"updatedAt", "2026-01-02T03:04:05Z"}}, kSealed - 678 - 1, 0, "remote"},
        // A record sealed without a time falls back to the cloud's stamp.
        {"unsealed", Json{{"type", "note"}}, kSealed + 1, kSealed + 5000, "remote"},
        {"unsealed-old", Json{{"type", "note"}}, kSealed + 1, kSealed, "local"},
        // Not a time: the fallback too.
        {"garbled", Json{{"type", "note"}, {"updatedAt", "2026-01-02T03:04:05.6789Z"}}, kSealed + 1, kSealed + 5000,
         "remote"},
    };
    for (const Case& c : cases) {
        put_local(c.id, Json{{"v", "local"}}, c.local_at);
        stage(c.id, payload(key_.view(), c.id, Json{{"v", "remote"}}, c.meta), {}, {}, {}, c.cloud_at);
    }
    drain();
    for (const Case& c : cases) EXPECT_EQ(data_of(c.id), (Json{{"v", c.expected}})) << c.id;
    EXPECT_EQ(staged(), 0);
}

TEST_F(Drain, AnAppliedVersionKeepsItsSealedTimeSoALaterEditStillWins) {
    // Device A wrote "OLD" (sealed at kOld) and, offline, "NEW" (at kNew); this
    // device takes over "OLD" first, long after both were written, then "NEW".
    constexpr std::int64_t kOld = 1767323045678;  // 2026-01-02T03:04:05.678Z
    constexpr std::int64_t kNew = kOld + 30000;
    const Json old_meta{{"type", "note"}, {"updatedAt", "2026-01-02T03:04:05.678Z"}};
    const Json new_meta{{"type", "note"}, {"updatedAt", "2026-01-02T03:04:35.678Z"}};
    stage("x", payload(key_.view(), "x", Json{{"v", "OLD"}}, old_meta), {}, {}, {}, kNew + 90000);
    ASSERT_EQ(drain(), (DrainReport{1, 0, 0, 0}));
    EXPECT_EQ(row("x")->updated_at, kOld);
    // The version pushed from here carries that time, not the apply's.
    EXPECT_EQ(item_metadata(*row("x"))["updatedAt"], "2026-01-02T03:04:05.678Z");

    stage("x", payload(key_.view(), "x", Json{{"v", "NEW"}}, new_meta), {}, {}, {}, kNew + 95000);
    ASSERT_EQ(drain(), (DrainReport{0, 1, 0, 0}));
    EXPECT_EQ(data_of("x"), (Json{{"v", "NEW"}}));
    EXPECT_EQ(row("x")->updated_at, kNew);
    // A merge takes the later side's time, here the local one's.
    put_local("y", Json{{"v", "local"}}, kNew);
    stage("y", payload(key_.view(), "y", Json{{"v", "remote"}}, old_meta));
    drain();
    EXPECT_EQ(data_of("y"), (Json{{"v", "local"}}));
    EXPECT_EQ(row("y")->updated_at, kNew);
}

TEST_F(Drain, OnlyGroupsThatCanNeverApplyHereAreCalledSo) {
    stage("good", payload("good", Json{{"a", 1}}));
    stage("gone", std::nullopt);
    stage("elsewhere", payload("elsewhere", Json{{"a", 1}}), "another-vault");
    stage("unkeyed", payload("unkeyed", Json{{"a", 1}}));
    stage("unkeyed", payload(foreign_.view(), "unkeyed", Json{{"a", 2}}, Json{{"type", "note"}}));
    stage("superseded", payload(foreign_.view(), "superseded", Json{{"a", 2}}, Json{{"type", "note"}}));
    stage("superseded", payload("superseded", Json{{"a", 1}}));
    stage("broken", "not json");
    stage("empty", "{}");
    stage("v2note", payload(key_.view(), "v2note", Json::object(), Json{{"type", "note"}}, 2));
    for (auto id : {"good", "gone", "superseded"}) EXPECT_EQ(fate(id), StagedGroupFate::Waiting) << id;
    for (auto id : {"elsewhere", "unkeyed", "broken", "empty", "v2note"}) {
        EXPECT_EQ(fate(id), StagedGroupFate::NeverApplies) << id;
    }
    // The drain agrees: what waits applies, the rest stays staged.
    drain();
    EXPECT_EQ(count("SELECT COUNT(DISTINCT item_id) FROM vault_incoming WHERE item_id <> '__meta__'"), 5);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_incoming WHERE item_id IN ('good', 'gone', 'superseded')"), 0);
}

TEST_F(Drain, AdoptKeepsTheCiphertextAndMergePushesOnlyWhatTheCloudLacks) {
    std::string text = payload("new", Json{{"a", 1}});
    stage("new", text, std::string(kVaultId), 4, 40);
    put_local("same", Json{{"a", 1}}, 1);     // older: the staged data wins whole
    stage("same", payload("same", Json{{"a", 2}}));
    put_local("more", Json{{"a", 1}, {"b", 1}}, 1);  // keeps b: the cloud lacks it
    stage("more", payload("more", Json{{"a", 2}}));

    EXPECT_EQ(drain(), (DrainReport{1, 2, 0, 0}));
    auto adopted = row("new");
    Json staged_payload = parse_strict(text);
    EXPECT_EQ(std::make_tuple(*adopted->nonce, *adopted->data, adopted->version, adopted->server_seq),
              std::make_tuple(staged_payload["n"].get<std::string>(), staged_payload["c"].get<std::string>(),
                              std::int64_t(4), std::optional<std::int64_t>(40)));
    EXPECT_EQ(data_of("same"), (Json{{"a", 2}}));
    EXPECT_EQ(data_of("more"), (Json{{"a", 2}, {"b", 1}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE entity_id = 'more' AND op = 'upsert'"), 1);
    EXPECT_EQ(queued(), 1);
    EXPECT_EQ(staged(), 0);
}

TEST_F(Drain, AVersionUnderAnEarlierKeyIsSealedAgainAndPushed) {
    // Re-key the vault: the epoch-1 key stays held through the block's chain.
    vault_core::RekeyMaterial m{"2026-12-18T10:00:00Z", test_key(8), {}, {}, {}, {}, {}};
    vault_core::fill_random(m.prev_key_nonce);
    auto old_block = vault_core::parse_vault_kdf(parse_strict(*with_conn([](sync::Connection& c) {
                                                     return load_vault_meta(c, kScope);
                                                 })->kdf));
    vault_core::RekeyedKdf rekeyed =
        vault_core::build_rekeyed_kdf(kVaultId, *old_block, key_.view(), "pw", kWords, kCheapCost, m);
    with_conn([&](sync::Connection& c) {
        c.execute("UPDATE vault_meta SET kdf = ?1", to_compact(vault_core::serialize_vault_kdf(rekeyed.block)));
    });
    SecretBytes old_key = std::exchange(key_, std::move(rekeyed.key));

    stage("old", payload(old_key.view(), "old", Json{{"a", 1}}, Json{{"type", "note"}}));
    EXPECT_EQ(drain(), (DrainReport{1, 0, 0, 0}));
    EXPECT_EQ(data_of("old"), (Json{{"a", 1}}));  // opens under the current key now
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE entity_id = 'old' AND op = 'upsert'"), 1);
}

TEST_F(Drain, TombstonesAndLocalDeletions) {
    stage("absent", std::nullopt);  // nothing here: settled
    put_local("live", Json{{"a", 1}}, 1);
    stage("live", std::nullopt, std::nullopt, 7, 70);
    put_local("gone", Json{{"a", 1}}, 5000, true);  // deleted here after the version staged
    stage("gone", payload("gone", Json{{"a", 9}}), std::nullopt, 8, 80);

    EXPECT_EQ(drain(), (DrainReport{0, 0, 1, 0}));
    auto live = row("live");
    EXPECT_EQ(std::make_tuple(live->deleted, live->version, live->server_seq),
              std::make_tuple(true, std::int64_t(7), std::optional<std::int64_t>(70)));
    auto gone = row("gone");
    EXPECT_EQ(std::make_tuple(gone->deleted, gone->version, gone->server_seq),
              std::make_tuple(true, std::int64_t(8), std::optional<std::int64_t>(80)));
    EXPECT_FALSE(row("absent"));
    EXPECT_EQ(queued(), 0);
    EXPECT_EQ(staged(), 0);
}

// Deletions are ordered by time like versions, both ways: a deletion the
// cloud serves under an old or forged stamp removes nothing written after it.
TEST_F(Drain, ADeletionIsOrderedByItsTimeAgainstVersions) {
    const Json sealed_at_5000{{"type", "note"}, {"updatedAt", "1970-01-01T00:00:05.000Z"}};
    const Json sealed_at_1000{{"type", "note"}, {"updatedAt", "1970-01-01T00:00:01.000Z"}};
    // Forged: every item deleted "at 1 ms".
    put_local("kept", Json{{"a", 1}}, 3000);
    stage("kept", std::nullopt, {}, 7, 70, 1);
    // A deletion after the local edit still wins.
    put_local("deleted", Json{{"a", 1}}, 3000);
    stage("deleted", std::nullopt, {}, 7, 70, 4000);
    // A version written after a deletion made here comes back; an older one does not.
    put_local("revived", Json{{"a", 1}}, 3000, true);
    stage("revived", payload(key_.view(), "revived", Json{{"a", 2}}, sealed_at_5000));
    put_local("buried", Json{{"a", 1}}, 3000, true);
    stage("buried", payload(key_.view(), "buried", Json{{"a", 2}}, sealed_at_1000));
    // Within one group: the order of the times, not of the sequence.
    stage("late-forgery", payload(key_.view(), "late-forgery", Json{{"a", 3}}, sealed_at_5000));
    stage("late-forgery", std::nullopt, {}, {}, {}, 1);
    stage("replayed", std::nullopt, {}, {}, {}, 5000);
    stage("replayed", payload(key_.view(), "replayed", Json{{"a", 4}}, sealed_at_1000));

    EXPECT_EQ(drain(), (DrainReport{2, 0, 1, 0}));
    EXPECT_EQ(staged(), 0);
    EXPECT_FALSE(row("kept")->deleted);
    EXPECT_EQ(data_of("kept"), (Json{{"a", 1}}));
    EXPECT_EQ(row("kept")->server_seq, 70);
    EXPECT_EQ(std::make_tuple(row("deleted")->deleted, row("deleted")->updated_at), std::make_tuple(true, std::int64_t(4000)));
    EXPECT_EQ(data_of("revived"), (Json{{"a", 2}}));
    EXPECT_TRUE(row("buried")->deleted);
    EXPECT_EQ(data_of("late-forgery"), (Json{{"a", 3}}));
    EXPECT_FALSE(row("replayed"));
    // What stands against a deletion the cloud holds goes back to it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE op = 'upsert' AND entity_id IN ('kept', 'late-forgery')"), 2);
    EXPECT_EQ(queued(), 2);
}

// A deletion this build sealed is ordered by the time sealed with it, not by
// the cloud's stamp; one without (an older build's) by the cloud's stamp.
TEST_F(Drain, ASealedDeletionIsOrderedByItsSealedTime) {
    constexpr std::int64_t kFarFuture = 4'102'444'800'000;  // 2100
    auto sealed = [&](std::string_view id, std::int64_t at) {
        return vault_core::build_deletion_payload(key_.view(), kVaultId, id, at);
    };
    auto stage_deleted = [&](std::string_view id, const std::string& data, std::int64_t updated_at) {
        with_conn([&](sync::Connection& c) {
            c.execute("INSERT INTO vault_incoming (item_id, source, deleted, data, updated_at, received_at) "
                      "VALUES (?1, 'pull', 1, ?2, ?3, 1)",
                      id, data, updated_at);
        });
    };
    // Deleted before the local edit, served as deleted far in the future.
    put_local("edited-after", Json{{"a", 1}}, 3000);
    stage_deleted("edited-after", sealed("edited-after", 2000), kFarFuture);
    // Deleted after the local edit, served under an old stamp.
    put_local("deleted-after", Json{{"a", 1}}, 3000);
    stage_deleted("deleted-after", sealed("deleted-after", 4000), 1);
    // The sealed deletion served as a version of its own is still a deletion.
    put_local("as-version", Json{{"a", 1}}, 3000);
    stage("as-version", sealed("as-version", 4000), {}, {}, {}, 1);
    // Unsealed: the item's last version kept as the record's data says
    // nothing of the deletion's time; the cloud's stamp decides.
    put_local("unsealed", Json{{"a", 1}}, 3000);
    stage_deleted("unsealed",
                  payload("unsealed", Json{{"a", 0}}, Json{{"type", "note"}, {"updatedAt", "1970-01-01T00:00:01.000Z"}}),
                  4000);
    // Tampered: a sealed time that does not open is a forgery, never taken.
    put_local("tampered", Json{{"a", 1}}, 3000);
    Json forged = parse_strict(sealed("tampered", 2000));
    std::string mc = forged["mc"].get<std::string>();
    mc[0] = mc[0] == 'A' ? 'B' : 'A';
    forged["mc"] = mc;
    stage_deleted("tampered", to_compact(forged), kFarFuture);
    // The same of an item not live here changes nothing: it is settled.
    stage_deleted("tampered-unknown", to_compact(forged), kFarFuture);

    EXPECT_EQ(drain(), (DrainReport{0, 0, 3, 1}));
    ASSERT_FALSE(row("edited-after")->deleted);
    EXPECT_EQ(data_of("edited-after"), (Json{{"a", 1}}));
    EXPECT_EQ(std::make_tuple(row("deleted-after")->deleted, row("deleted-after")->updated_at),
              std::make_tuple(true, std::int64_t(4000)));
    EXPECT_EQ(std::make_tuple(row("as-version")->deleted, row("as-version")->updated_at),
              std::make_tuple(true, std::int64_t(4000)));
    EXPECT_EQ(std::make_tuple(row("unsealed")->deleted, row("unsealed")->updated_at),
              std::make_tuple(true, std::int64_t(4000)));
    EXPECT_FALSE(row("tampered")->deleted);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_incoming WHERE item_id = 'tampered'"), 1);
    EXPECT_EQ(fate("tampered"), StagedGroupFate::NeverApplies);
    EXPECT_EQ(staged(), 1);
    // The edit goes back over the cloud's deletion.
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE op = 'upsert' AND entity_id = 'edited-after'"), 1);
}

TEST_F(Drain, OtherVaultAndLockedVaultKeepTheirRows) {
    stage("other", payload("other", Json{{"a", 1}}), std::string("another-vault"));
    EXPECT_EQ(drain(), (DrainReport{0, 0, 0, 1}));
    stage("mine", payload("mine", Json{{"a", 1}}));
    stage("__meta__", std::nullopt);
    EXPECT_EQ(drain(true), (DrainReport{0, 0, 0, 3}));  // the meta group counts too
    EXPECT_EQ(staged(), 3);
}

TEST_F(Drain, MetaTombstoneIsRefusedAndSettingsMerge) {
    stage("__meta__", std::nullopt, std::nullopt, 5, 50);
    EXPECT_EQ(drain(), DrainReport{});
    auto meta = with_conn([](sync::Connection& c) { return load_vault_meta(c, kScope); });
    ASSERT_TRUE(meta && meta->kdf);
    EXPECT_EQ(std::make_tuple(meta->version_ctr, meta->server_seq),
              std::make_tuple(5, std::optional<std::int64_t>(50)));

    Json block = parse_strict(*meta->kdf);
    auto settings_under = [&](std::span<const std::byte> key) {
        Json settings{{"syncDefault", "off"}, {"passkeyApproval", "browser"}, {"bridgeEnabled", true}};
        auto s = vault_core::seal_vault_json(key, vault_core::settings_aad(kVaultId, block), settings);
        return to_compact(Json{{"v", 1}, {"kdf", block}, {"sn", s.nonce}, {"sc", s.ciphertext}});
    };
    stage("__meta__", settings_under(foreign_.view()));
    EXPECT_EQ(drain(), (DrainReport{0, 0, 0, 1}));  // the same block, settings under no held key
    with_conn([](sync::Connection& c) { c.execute("DELETE FROM vault_incoming"); });

    stage("__meta__", settings_under(key_.view()), std::nullopt, 6, 60);
    EXPECT_EQ(drain(), (DrainReport{0, 1, 0, 0}));
    auto after = with_conn([](sync::Connection& c) { return load_vault_meta(c, kScope); });
    EXPECT_EQ(std::make_tuple(after->sync_default, after->passkey_approval, after->bridge_enabled, after->kdf,
                              after->rev, after->server_seq),
              std::make_tuple(std::string("off"), std::string("browser"), false, meta->kdf, meta->rev + 1,
                              std::optional<std::int64_t>(60)));

    stage("__meta__", R"({"v":2,"sn":"","sc":""})");
    EXPECT_EQ(drain(), (DrainReport{0, 0, 0, 1}));  // a newer build's record waits
    EXPECT_EQ(staged(), 1);
}

TEST_F(Drain, StagedSettingsAreOrderedByTheTimeSealedWithThem) {
    constexpr std::int64_t kLocal = 1767323045678;  // 2026-01-02T03:04:05.678Z
    with_conn([&](sync::Connection& c) { c.execute("UPDATE vault_meta SET updated_at = ?1, sync_default = 'on'", kLocal); });
    Json block = parse_strict(*with_conn([](sync::Connection& c) { return load_vault_meta(c, kScope); })->kdf);
    auto stage_settings = [&](std::string_view sync_default, std::string_view at) {
        Json settings{{"syncDefault", sync_default}, {"updatedAt", at}};
        auto s = vault_core::seal_vault_json(key_.view(), vault_core::settings_aad(kVaultId, block), settings);
        // Stamped by the cloud long after both.
        stage("__meta__", to_compact(Json{{"v", 1}, {"kdf", block}, {"sn", s.nonce}, {"sc", s.ciphertext}}), {}, {},
              {}, kLocal + 60000);
    };
    auto meta = [&] { return *with_conn([](sync::Connection& c) { return load_vault_meta(c, kScope); }); };
    stage_settings("off", "2026-01-02T03:04:04.000Z");  // older than the local change: served again
    EXPECT_EQ(drain(), (DrainReport{0, 1, 0, 0}));
    EXPECT_EQ(std::make_tuple(meta().sync_default, meta().updated_at), std::make_tuple(std::string("on"), kLocal));
    stage_settings("off", "2026-01-02T03:04:06.000Z");
    EXPECT_EQ(drain(), (DrainReport{0, 1, 0, 0}));
    EXPECT_EQ(std::make_tuple(meta().sync_default, meta().updated_at),
              std::make_tuple(std::string("off"), kLocal + 322));
}

TEST_F(Drain, StagedKeyBlockTakenOnlyWhenNewerForTheSameKey) {
    auto kdf = [&] { return with_conn([](sync::Connection& c) { return *load_vault_meta(c, kScope)->kdf; }); };
    const std::string local = kdf();
    auto staged_meta = [&](const Json& block) {
        auto s = vault_core::seal_vault_json(key_.view(), vault_core::settings_aad(kVaultId, block),
                                             Json{{"syncDefault", "on"}});
        stage("__meta__", to_compact(Json{{"v", 1}, {"kdf", block}, {"sn", s.nonce}, {"sc", s.ciphertext}}));
    };
    Json older = parse_strict(local);
    older["updatedAt"] = "2000-01-01T00:00:00Z";
    staged_meta(older);
    EXPECT_EQ(drain(), (DrainReport{0, 1, 0, 0}));
    EXPECT_EQ(kdf(), local);  // not newer: kept, the settings merged all the same

    Json newer = parse_strict(local);
    newer["updatedAt"] = "2099-01-01T00:00:00Z";
    staged_meta(newer);
    EXPECT_EQ(drain(), (DrainReport{0, 1, 0, 0}));
    EXPECT_EQ(parse_strict(kdf())["updatedAt"], "2099-01-01T00:00:00Z");
}

// The meta record by what the cloud may serve in its place: only a record
// the next drain applies, a re-key made on another device of the vault, or
// a newer build's record waits; a forgery is never waited for.
TEST_F(Drain, AStagedMetaRecordWaitsOnlyWhenItCanApply) {
    Json block = parse_strict(*with_conn([](sync::Connection& c) { return load_vault_meta(c, kScope); })->kdf);
    auto record = [](std::span<const std::byte> key, const Json& kdf) {
        auto s = vault_core::seal_vault_json(key, vault_core::settings_aad(kVaultId, kdf), Json{{"syncDefault", "on"}});
        return Json{{"v", 1}, {"kdf", kdf}, {"sn", s.nonce}, {"sc", s.ciphertext}};
    };
    auto rekeyed_from = [&](std::span<const std::byte> key, const vault_core::VaultKdf& from) {
        vault_core::RekeyMaterial m{"2026-12-18T10:00:00Z", test_key(8), {}, {}, {}, {}, {}};
        vault_core::fill_random(m.prev_key_nonce);
        return vault_core::build_rekeyed_kdf(kVaultId, from, key, "pw", kWords, kCheapCost, m);
    };
    Json flipped = record(key_.view(), block);
    std::string sc = flipped["sc"];
    sc[4] = sc[4] == 'A' ? 'B' : 'A';
    flipped["sc"] = sc;
    vault_core::RekeyedKdf here = rekeyed_from(key_.view(), *vault_core::parse_vault_kdf(block));
    vault_core::RekeyedKdf nowhere = rekeyed_from(foreign_.view(), cheap_block(foreign_.view(), "pw", kWords));
    struct Case {
        std::string name;
        std::optional<std::string> data;
        StagedGroupFate fate;
    };
    const Case cases[] = {
        {"applies", to_compact(record(key_.view(), block)), StagedGroupFate::Waiting},
        {"tombstone, settled by the drain", std::nullopt, StagedGroupFate::Waiting},
        {"newer build", R"({"v":2,"sn":"","sc":""})", StagedGroupFate::Waiting},
        {"re-key to adopt", to_compact(record(here.key.view(), vault_core::serialize_vault_kdf(here.block))),
         StagedGroupFate::Waiting},
        {"settings flipped", to_compact(flipped), StagedGroupFate::NeverApplies},
        {"no meta payload", "{}", StagedGroupFate::NeverApplies},
        {"not json", "garbage", StagedGroupFate::NeverApplies},
        {"key block from nowhere",
         to_compact(record(nowhere.key.view(), vault_core::serialize_vault_kdf(nowhere.block))),
         StagedGroupFate::NeverApplies},
    };
    for (const Case& c : cases) {
        with_conn([](sync::Connection& conn) { conn.execute("DELETE FROM vault_incoming"); });
        stage("__meta__", c.data);
        EXPECT_EQ(fate("__meta__"), c.fate) << c.name;
        // The drain agrees: a forgery is kept, what waits to apply is gone.
        drain();
        if (c.fate == StagedGroupFate::NeverApplies) {
            EXPECT_EQ(staged(), 1) << c.name;
        }
    }
}

// The meta group is judged by every live row, not by the newest alone: a
// re-key made elsewhere holds it wherever it stands, and a key block older
// than this device's sends this device's own meta record up again.
TEST_F(Drain, TheMetaGroupIsJudgedByEveryLiveRow) {
    const vault_core::VaultKdf b1 = *vault_core::parse_vault_kdf(
        parse_strict(*with_conn([](sync::Connection& c) { return load_vault_meta(c, kScope); })->kdf));
    auto rekeyed_from_b1 = [&](unsigned char tag, std::string updated_at) {
        vault_core::RekeyMaterial m{"2026-12-18T10:00:00Z", test_key(tag), {}, {}, {}, {}, {}};
        vault_core::fill_random(m.prev_key_nonce);
        vault_core::RekeyedKdf out = vault_core::build_rekeyed_kdf(kVaultId, b1, key_.view(), "pw", kWords, kCheapCost, m);
        out.block.updated_at = std::move(updated_at);
        return out;
    };
    auto record = [](std::span<const std::byte> key, const vault_core::VaultKdf& block) {
        Json kdf = vault_core::serialize_vault_kdf(block);
        auto s = vault_core::seal_vault_json(key, vault_core::settings_aad(kVaultId, kdf), Json{{"syncDefault", "off"}});
        return to_compact(Json{{"v", 1}, {"kdf", kdf}, {"sn", s.nonce}, {"sc", s.ciphertext}});
    };
    const vault_core::RekeyedKdf own = rekeyed_from_b1(8, "2026-12-18T10:00:00Z");
    const vault_core::RekeyedKdf loser = rekeyed_from_b1(9, "2026-12-18T09:00:00Z");
    const vault_core::RekeyedKdf winner = rekeyed_from_b1(10, "2026-12-18T11:00:00Z");
    const std::string echo = record(key_.view(), b1);  // another device's record of the old key
    struct Case {
        const char* name;
        bool rekeyed_here;                         // this device is on `own` (else on b1)
        std::vector<std::optional<std::string>> rows;  // in staging order; nullopt: a tombstone
        DrainReport report;
        std::int64_t staged_after;
        bool meta_queued;
    };
    const Case cases[] = {
        {"a re-key under an echo of the old key", false, {record(own.key.view(), own.block), echo},
         {0, 0, 0, 1}, 2, false},
        {"a re-key under a tombstone", false, {record(own.key.view(), own.block), std::nullopt}, {0, 0, 0, 1}, 2, false},
        {"the old key block served after ours", true, {echo}, {0, 1, 0, 0}, 0, true},
        {"a rival re-key that loses to ours", true, {record(loser.key.view(), loser.block)}, {0, 0, 0, 0}, 0, true},
        {"a rival re-key that wins", true, {record(winner.key.view(), winner.block), echo}, {0, 0, 0, 1}, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const vault_core::VaultKdf& local = c.rekeyed_here ? own.block : b1;
        std::span<const std::byte> key = c.rekeyed_here ? own.key.view() : key_.view();
        with_conn([&](sync::Connection& conn) {
            conn.execute_batch("DELETE FROM vault_incoming; DELETE FROM outbox");
            conn.execute("UPDATE vault_meta SET kdf = ?1", to_compact(vault_core::serialize_vault_kdf(local)));
        });
        for (const auto& data : c.rows) stage("__meta__", data);
        DrainReport report = with_conn([&](sync::Connection& conn) { return drain_staged_vault_rows(conn, key); });
        EXPECT_EQ(report, c.report);
        EXPECT_EQ(staged(), c.staged_after);
        EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE entity_id = '__meta__'"), c.meta_queued ? 1 : 0);
        EXPECT_EQ(*with_conn([](sync::Connection& conn) { return load_vault_meta(conn, kScope); })->kdf,
                  to_compact(vault_core::serialize_vault_kdf(local)));
    }
}

struct Recorder final : Emitter {
    std::vector<std::pair<std::string, Json>> events;
    void emit(std::string_view name, const Json& payload) override { events.emplace_back(name, payload); }
};

// The sync engine's entry: never waits for the vault, tells the interface
// of applied changes, and of a newer build's data only when that changes.
TEST_F(Drain, EngineApplyDefersAndTellsOnChange) {
    Runtime runtime;
    Recorder recorder;
    lib::App app(runtime, recorder, lib::AppPaths{});
    VaultState state;
    // Not owned: the fixture's state and database outlive the app.
    app.states().manage(std::shared_ptr<VaultState>(std::shared_ptr<void>(), &state));
    app.states().manage(std::shared_ptr<sync::SyncDb>(std::shared_ptr<void>(), &db_));
    stage("a", payload("a", Json{{"a", 1}}));
    stage("newer", R"({"v":3})");

    process_vault_incoming(app);  // locked: nothing, not even the update check
    EXPECT_TRUE(recorder.events.empty());
    with_vault_state(state, [&](VaultSession& s) { install_data_key(s, key_.clone()); });
    {
        auto held = state.lock();
        std::thread other([&] { process_vault_incoming(app); });  // busy: deferred
        other.join();
    }
    EXPECT_TRUE(recorder.events.empty());
    EXPECT_EQ(staged(), 2);

    process_vault_incoming(app);
    process_vault_incoming(app);  // nothing more to apply, the answer unchanged
    ASSERT_EQ(recorder.events.size(), 2u);
    EXPECT_EQ(recorder.events[0].first + to_compact(recorder.events[0].second), R"(vault:changed{"op":"sync"})");
    EXPECT_EQ(recorder.events[1].first + to_compact(recorder.events[1].second),
              R"(vault:update-required{"required":true})");
    with_conn([](sync::Connection& c) { c.execute("DELETE FROM vault_incoming"); });
    process_vault_incoming(app);
    ASSERT_EQ(recorder.events.size(), 3u);
    EXPECT_EQ(to_compact(recorder.events[2].second), R"({"required":false})");
}

// Many staged groups (as a large vault pull leaves them, or a pull while
// the vault was locked) hold the database a slice at a time on each road
// that drains them: a caller that waits gets in before the drain is through.
TEST_F(Drain, ManyGroupsLetAWaitingCallerInBetweenSlices) {
    const std::int64_t total = static_cast<std::int64_t>(sync::kSliceItems) + 1;
    struct Road {
        const char* name;
        std::function<void(VaultSession&)> drain;
    };
    const Road roads[] = {
        {"the engine's drain", [&](VaultSession& s) { EXPECT_EQ(with_sync_db_drain_staged(db_, s).adopted, total); }},
        {"the pass after an unlock", [&](VaultSession& s) { run_after_unlock_pass(db_, s.data_key->view()); }},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        with_conn([&](sync::Connection& c) {
            sync::Transaction tx(c, sync::TxMode::Immediate);
            for (std::int64_t i = 0; i < total; ++i) {
                std::string id = std::string(road.name).substr(4, 1) + std::to_string(i);
                c.execute("INSERT INTO vault_incoming (item_id, source, deleted, data, vault_id, version, server_seq, "
                          "updated_at, received_at) VALUES (?1, 'pull', 0, ?2, NULL, NULL, NULL, 1000, 1)",
                          id, payload(id, Json{{"n", i}}));
            }
            tx.commit();
        });
        VaultState state;
        auto session = state.lock();
        install_data_key(*session, key_.clone());
        std::thread draining([&] { road.drain(*session); });
        std::int64_t seen = total;
        while (seen == total) seen = staged();
        draining.join();
        EXPECT_GT(seen, 0) << "the waiting caller got in only once the drain was through";
        EXPECT_EQ(staged(), 0);
    }
}

// A lock asked for while a pass drains many staged groups waits for one
// slice of them, not the list, and ends the pass on each road that drains
// them; the groups left wait for the next pass.
TEST_F(Drain, ALockDuringAPassWaitsForOneSliceAndEndsThePass) {
    const std::int64_t total = 3 * static_cast<std::int64_t>(sync::kSliceItems) + 1;
    Runtime runtime;
    NullEmitter emitter;
    lib::App app(runtime, emitter, lib::AppPaths{});
    VaultState state;
    // Not owned: the test's state and the fixture's database outlive the app.
    app.states().manage(std::shared_ptr<VaultState>(std::shared_ptr<void>(), &state));
    app.states().manage(std::shared_ptr<sync::SyncDb>(std::shared_ptr<void>(), &db_));
    struct Road {
        const char* name;
        std::function<void()> pass;
    };
    const Road roads[] = {
        {"the engine's drain", [&] { process_vault_incoming(app); }},
        {"the drain command", [&] { drain_staged_per_session_slice(state, db_, SessionWait::Wait); }},
        {"the pass after an unlock", [&] { run_after_unlock_pass_in_slices(db_, state); }},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        with_conn([&](sync::Connection& c) {
            sync::Transaction tx(c, sync::TxMode::Immediate);
            for (std::int64_t i = 0; i < total; ++i) {
                std::string id = std::string(road.name).substr(4, 3) + std::to_string(i);
                c.execute("INSERT INTO vault_incoming (item_id, source, deleted, data, vault_id, version, server_seq, "
                          "updated_at, received_at) VALUES (?1, 'pull', 0, ?2, NULL, NULL, NULL, 1000, 1)",
                          id, payload(id, Json{{"n", i}}));
            }
            tx.commit();
        });
        with_vault_state(state, [&](VaultSession& s) { install_data_key(s, key_.clone()); });
        std::thread draining(road.pass);
        while (staged() == total) std::this_thread::yield();  // the first slice is in
        with_vault_state(state, [](VaultSession& s) { forget_vault_key(s); });
        const std::int64_t left_at_lock = staged();
        draining.join();
        EXPECT_GT(left_at_lock, 0) << "the lock waited for the whole pass";
        EXPECT_GT(staged(), 0) << "the pass went on after the lock";
        // Unlocked again, the next pass takes the rest.
        with_vault_state(state, [&](VaultSession& s) { install_data_key(s, key_.clone()); });
        road.pass();
        EXPECT_EQ(staged(), 0);
        with_vault_state(state, [](VaultSession& s) { forget_vault_key(s); });
    }
}

TEST(DrainRows, BuildersTakeKnownMetadataAndKeepTheRest) {
    const Json data{{"username", "u"}};
    VaultItemRow adopted = build_adopted_item_row(
        kScope, kVaultId, "id1", Json{{"type", "toaster"}, {"name", ""}, {"rev", 1.5}, {"sync", "maybe"}}, data, "n",
        "c", 7);
    EXPECT_EQ(std::make_tuple(adopted.item_type, adopted.name, adopted.version, adopted.sync_mode, adopted.favorite,
                              adopted.deleted, adopted.server_seq),
              std::make_tuple(std::string("custom"), std::string("id1"), std::int64_t(1), std::string("inherit"), false,
                              false, std::optional<std::int64_t>()));
    EXPECT_FALSE(adopted.created_at.empty());
    VaultItemRow named = build_adopted_item_row(
        kScope, kVaultId, "id1",
        Json{{"type", "password"}, {"name", "N"}, {"rev", 9}, {"sync", "off"}, {"favorite", true},
             {"createdAt", "2020-01-01T00:00:00Z"}},
        data, "n", "c", 7);
    EXPECT_EQ(std::make_tuple(named.item_type, named.name, named.version, named.sync_mode, named.favorite,
                              named.created_at),
              std::make_tuple(std::string("password"), std::string("N"), std::int64_t(9), std::string("off"), true,
                              std::string("2020-01-01T00:00:00Z")));

    SecretBytes key = test_key(3);
    VaultItemRow local = named;
    local.server_seq = 12;
    VaultItemRow kept = build_merged_item_row(
        kVaultId, key.view(), local, Json{{"type", "toaster"}, {"rev", "x"}, {"favorite", "yes"}}, Json{{"a", 1}}, 9);
    EXPECT_EQ(std::make_tuple(kept.item_type, kept.name, kept.version, kept.favorite, kept.server_seq),
              std::make_tuple(local.item_type, local.name, local.version + 1, true, local.server_seq));
    EXPECT_EQ(vault_core::vault_decrypt(key.view(), vault_core::item_aad(kVaultId, "id1"), *kept.nonce, *kept.data),
              (Json{{"a", 1}}));
    EXPECT_EQ(build_merged_item_row(kVaultId, key.view(), local, Json{{"rev", 2}}, data, 9).version, 2);
}

TEST(DrainRows, ReportText) {
    DrainReport r{2, 0, 1, 0};
    EXPECT_EQ(debug_text(r), "DrainReport { adopted: 2, merged: 0, tombstoned: 1, skipped: 0 }");
    EXPECT_EQ(to_compact(to_json(r)), R"({"adopted":2,"merged":0,"tombstoned":1,"skipped":0})");
}

}  // namespace
}  // namespace zolvet::vault::test
