/*
 * Exercises the vault's bookkeeping in the sync database: staged rows, tombstones,
 * acknowledgements, the move and wipe of a scope, the gate that decides whether a sync may run,
 * the rescue of a local vault and the stored reason for a blocked re-key push. The tests plant
 * rows through the fixture, call functions on conn_ and often read the tables back as text with
 * column, so they pin the stored effect as well as the return values. Several build on the state
 * left by their own earlier steps, so the order of statements inside them matters.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "sync/db/scope_generation.h"
#include "sync_fixture.h"
#include "vault/cloud/scope_wipe.h"
#include "vault/cloud/gate.h"
#include "vault/cloud/outbox_writer.h"
#include "vault/cloud/push_block.h"
#include "vault/cloud/vault_records.h"
#include "vault/crypto/device_scope.h"
#include "vault/crypto/vault_rows.h"

namespace zolvet::vault_sync {
namespace {

using zolvet::test::error_of;

class Bookkeeping : public ::testing::Test, protected testing::SyncDbFixture {};

// A row whose value is NULL reads like a missing row, and the scope then falls back to
// vault:local. An empty text is a stored value and comes back as one.
TEST_F(Bookkeeping, NullDeviceValuesReadAsAbsentAndTheScopeFallsBack) {
    conn_.execute("INSERT INTO vault_device (key, value) VALUES ('scope_id', NULL)");
    EXPECT_EQ(vault_core::vault_device_get(conn_, "scope_id"), std::nullopt);
    EXPECT_EQ(vault_core::device_vault_scope_id(conn_), "vault:local");
    vault_core::vault_device_set(conn_, "scope_id", "");
    EXPECT_EQ(vault_core::vault_device_get(conn_, "scope_id"), "");
}

TEST_F(Bookkeeping, StagedRowCountsOrderAndDeletion) {
    EXPECT_EQ(count_vault_incoming(conn_), 0);
    EXPECT_EQ(oldest_vault_incoming_at(conn_), std::nullopt);
    // B is staged first and again last, A in between with the earliest time. The item list follows
    // the order of first staging and names B once, giving B, A, while the oldest time is the
    // minimum over the rows, 200.
    std::int64_t b1 = stage("B", "x", false, std::nullopt, 300);
    std::int64_t a = stage("A", "x", false, std::nullopt, 200);
    std::int64_t b2 = stage("B", "x", false, std::nullopt, 400);
    EXPECT_EQ(vault_core::list_vault_incoming_item_ids(conn_), (std::vector<std::string>{"B", "A"}));
    EXPECT_EQ(oldest_vault_incoming_at(conn_), 200);
    std::vector<std::int64_t> seqs{b2, a};
    delete_vault_incoming_rows(conn_, seqs);
    EXPECT_EQ(count_vault_incoming(conn_), 1);
    EXPECT_EQ(vault_core::list_vault_incoming_rows(conn_, "B").at(0).seq, b1);
    // An empty list has to delete nothing; it must not turn into a delete without a filter.
    delete_vault_incoming_rows(conn_, {});
    EXPECT_EQ(count_vault_incoming(conn_), 1);
}

// One of the three rows counts: b is a tombstone and c belongs to another scope.
TEST_F(Bookkeeping, CountsLiveItemsOfTheScopeOnly) {
    plant_item("a", "vault:u1");
    plant_item("b", "vault:u1", true);
    plant_item("c", "vault:local");
    EXPECT_EQ(count_scope_vault_items(conn_, "vault:u1"), 1);
}

TEST_F(Bookkeeping, TombstoneSweepKeepsWhatTheCloudStillNeeds) {
    // The cutoff is 100. old_acked alone goes: it is deleted, older than the cutoff, has a server
    // sequence and has no outbox record. Each of the other rows misses one of these conditions or
    // lies in another scope. Dropping old_unacked or old_queued would lose a deletion that the
    // server may not have seen yet.
    plant_item("old_acked", "vault:u1", true, 10, 5);
    plant_item("old_unacked", "vault:u1", true, 10, std::nullopt);
    plant_item("old_queued", "vault:u1", true, 10, 6);
    plant_item("recent", "vault:u1", true, 500, 7);
    plant_item("live", "vault:u1", false, 10, 8);
    plant_item("other_scope", "vault:u2", true, 10, 9);
    queue("vault:u1", kVaultRecordsEntity, "old_queued", "delete");
    EXPECT_EQ(sweep_vault_tombstones(conn_, "vault:u1", 100), 1);
    EXPECT_EQ(column("SELECT id FROM vault_items ORDER BY id"),
              (std::vector<std::string>{"live", "old_queued", "old_unacked", "other_scope", "recent"}));
}

TEST_F(Bookkeeping, AckStampsOnlyWhatIsGiven) {
    plant_item("a", "vault:u2");
    // An absent argument leaves its column as it is instead of writing NULL, so version and
    // server_seq can be acknowledged at different times: first 7, then 42 beside it. An id without
    // a row is passed over without an error.
    ack_vault_item_row(conn_, "a", std::nullopt, std::nullopt);
    ack_vault_item_row(conn_, "a", 7, std::nullopt);
    // In SQL a NULL operand makes the whole || result NULL, hence the COALESCE while server_seq is
    // still unset.
    EXPECT_EQ(column("SELECT version || '/' || COALESCE(server_seq, 'NULL') FROM vault_items"),
              std::vector<std::string>{"7/NULL"});
    ack_vault_item_row(conn_, "a", std::nullopt, 42);
    ack_vault_item_row(conn_, "missing", 1, 1);
    EXPECT_EQ(column("SELECT version || '/' || server_seq FROM vault_items"), std::vector<std::string>{"7/42"});
}

TEST_F(Bookkeeping, MoveRepointsTheVaultButNotOtherEntities) {
    plant_meta("vault:local", "v1", "{}");
    plant_item("a", "vault:local");
    // The outbox is shared between entity types. The vault record follows its item to vault:u1,
    // while the requests record stays under vault:local although both were queued with the same
    // scope.
    queue("vault:local", kVaultRecordsEntity, "a", "upsert");
    queue("vault:local", "requests", "r", "upsert");
    cursor("vault:local", "12");
    move_vault_scope_rows(conn_, "vault:local", "vault:local");  // equal ids: nothing
    EXPECT_EQ(column("SELECT workspace_id FROM vault_items"), std::vector<std::string>{"vault:local"});
    move_vault_scope_rows(conn_, "vault:local", "vault:u1");
    EXPECT_EQ(column("SELECT workspace_id FROM vault_meta"), std::vector<std::string>{"vault:u1"});
    EXPECT_EQ(column("SELECT workspace_id FROM vault_items"), std::vector<std::string>{"vault:u1"});
    EXPECT_EQ(column("SELECT workspace_id || ':' || entity_type FROM outbox ORDER BY seq"),
              (std::vector<std::string>{"vault:u1:vault_records", "vault:local:requests"}));
    EXPECT_EQ(column("SELECT workspace_id || '=' || pull_cursor FROM sync_state"),
              std::vector<std::string>{"vault:u1=12"});
}

// A list being written into a vault scope in slices learns of each
// removal of its rows, staged rows or cursor.
TEST_F(Bookkeeping, EveryRemovalOfAVaultScopesRowsRaisesItsGeneration) {
    struct Case {
        const char* name;
        std::function<void()> write;
        std::vector<std::string> raised;  // of vault:a, vault:b, vault:c
    };
    const Case cases[] = {
        {"move", [&] { move_vault_scope_rows(conn_, "vault:a", "vault:b"); }, {"vault:a", "vault:b"}},
        // The staged rows of every vault scope go with a wipe.
        {"wipe", [&] { wipe_vault_scope_rows(conn_, "vault:a"); }, {"vault:a", "vault:b", "vault:c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::string, sync::ScopeMark>> marks;
        // The marks are taken anew right before the write, so what an earlier case raised does not
        // count. The test plants no rows in these scopes itself, yet the call is expected to raise
        // their generations.
        for (const char* scope : {"vault:a", "vault:b", "vault:c"}) marks.emplace_back(scope, sync::ScopeMark::take(scope));
        c.write();
        std::vector<std::string> raised;
        for (const auto& [scope, mark] : marks) {
            if (!mark.unchanged()) raised.push_back(scope);
        }
        EXPECT_EQ(raised, c.raised);
    }
}

// Both scopes pulled already: the move must not trip over the pull state's
// key, and the lower cursor stays so nothing is skipped.
TEST_F(Bookkeeping, MoveWithAPullStateOnBothSidesKeepsTheLowerCursor) {
    struct Case {
        std::optional<std::string> from, to;
        std::string kept;
    };
    // The target already has a row of its own, so two rows have to become one. Between 5 and 90
    // the 5 stays, whichever side it came from. A NULL cursor wins over a number on either side:
    // NULL against 3 and 7 against NULL both leave NULL.
    for (const Case& c : {Case{"5", "90", "5"}, Case{"90", "5", "5"}, Case{std::nullopt, "3", "NULL"},
                          Case{"7", std::nullopt, "NULL"}}) {
        conn_.execute("DELETE FROM sync_state");
        cursor("vault:a", c.from);
        cursor("vault:b", c.to);
        move_vault_scope_rows(conn_, "vault:a", "vault:b");
        EXPECT_EQ(column("SELECT workspace_id || '=' || COALESCE(pull_cursor, 'NULL') FROM sync_state"),
                  std::vector<std::string>{"vault:b=" + c.kept});
    }
}

TEST_F(Bookkeeping, LastSyncedAtReadsSignedDecimalsOnly) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> value;
    };
    // One leading sign is accepted. 9223372036854775807 is the largest int64, and one more is
    // refused, neither wrapped nor clamped. A sign without digits, an empty text and an exponent
    // are refused too.
    for (const Case& c : {Case{"+12", 12}, Case{"-3", -3}, Case{"9223372036854775807", INT64_MAX},
                          Case{"9223372036854775808", std::nullopt}, Case{"", std::nullopt}, Case{"-", std::nullopt},
                          Case{"1e3", std::nullopt}}) {
        EXPECT_EQ(parse_decimal_i64(c.text), c.value) << c.text;
    }
}

TEST_F(Bookkeeping, SweepRecordsAreNeitherFoldedNorListedAsOversize) {
    // The two records for item a stay two rows in the order they were queued; p2 does not replace
    // p1. The third payload has 90001 bytes, one over the limit of 90000, and leaves neither an
    // outbox row nor an entry in the oversize list.
    enqueue_vault_sweep_record(conn_, "vault:u1", "a", "v1", "p1", 3, 4);
    enqueue_vault_sweep_record(conn_, "vault:u1", "a", "v1", "p2", 3, 4);
    enqueue_vault_sweep_record(conn_, "vault:u1", "b", "v1", std::string(90'001, 'x'), 1, 4);
    EXPECT_EQ(column("SELECT fields FROM outbox ORDER BY seq"),
              (std::vector<std::string>{R"({"set":{"payload":"p1","vault_id":"v1","key_epoch":4},"unset":[],"sweep":true})",
                                        R"({"set":{"payload":"p2","vault_id":"v1","key_epoch":4},"unset":[],"sweep":true})"}));
    EXPECT_EQ(vault_core::vault_device_get(conn_, kOversizeItemsKey), std::nullopt);
}

// ---- gate and rescue --------------------------------------------------------

constexpr std::string_view kNewerItem = R"({"v":3,"n":"","c":"","mn":"","mc":""})";
// Versions are counted separately for items and for the meta payload: an item of version 2 is
// known and 3 is newer, while a meta payload of version 1 is known and 2 is newer.
constexpr std::string_view kNewerMeta = R"({"v":2,"kdf":null,"sn":"","sc":""})";

TEST_F(Bookkeeping, GateOutcomes) {
    auto gate = [&] { return vault_scope_sync_gate(conn_); };
    EXPECT_EQ(gate().kind, VaultSyncGate::Kind::Ready);  // no meta row, nothing staged

    vault_core::vault_device_set(conn_, "scope_id", "vault:u1");
    plant_meta("vault:u1", "v1", R"({"v":2})");
    EXPECT_EQ(gate().kind, VaultSyncGate::Kind::Ready);
    // Two of these five rows hold the gate. Row b has no vault id and is taken as belonging to
    // this vault, so it counts just like a.
    stage("a", std::string(kNewerItem), false, "v1");
    stage("b", std::string(kNewerItem), false, std::nullopt);
    stage("c", std::string(kNewerItem), false, "other-vault");  // another vault's row
    stage("d", std::string(kNewerItem), true, "v1");             // a deletion
    stage("e", R"({"v":2})", false, "v1");                       // this build's format
    VaultSyncGate held = gate();
    EXPECT_EQ(held.kind, VaultSyncGate::Kind::Hold);
    EXPECT_EQ(held.held, (std::set<std::string>{"a", "b"}));

    // A newer meta payload outranks the newer items that are still staged, so the answer changes
    // from Hold to UpdateRequired. Removing the row afterwards brings the state back to Hold for
    // the next steps.
    std::int64_t meta = stage("__meta__", std::string(kNewerMeta), false, "v1");
    EXPECT_EQ(gate().kind, VaultSyncGate::Kind::UpdateRequired);
    delete_vault_incoming_rows(conn_, std::vector<std::int64_t>{meta});

    // An integer version above the known ones asks for an update. The three other texts are not
    // taken as a newer version, and Hold remains because rows a and b are still staged.
    for (std::string kdf : {R"({"v":3})", R"({"v":-3})", R"({"v":3.5})", "not json"}) {
        conn_.execute("UPDATE vault_meta SET kdf = ?1", kdf);
        EXPECT_EQ(gate().kind, kdf == R"({"v":3})" ? VaultSyncGate::Kind::UpdateRequired : VaultSyncGate::Kind::Hold)
            << kdf;
    }
    // A database error comes back as the outcome Failed with its text, not as an exception, so a
    // caller has to look at the kind before it goes on.
    conn_.execute("DROP TABLE vault_incoming");
    conn_.execute("UPDATE vault_meta SET kdf = NULL");
    VaultSyncGate failed = gate();
    EXPECT_EQ(failed.kind, VaultSyncGate::Kind::Failed);
    EXPECT_NE(failed.error.find("vault_incoming"), std::string::npos) << failed.error;
}

TEST_F(Bookkeeping, NewerMetaPayloadTest) {
    // Either version can make a payload newer, its own or that of the key block inside it: version
    // 1 with a kdf of 3 counts, with a kdf of 2 it does not. A payload that is not a string and a
    // record that is not an object give false, not an error.
    EXPECT_TRUE(meta_payload_is_newer(Json{{"payload", std::string(kNewerMeta)}}));
    EXPECT_TRUE(meta_payload_is_newer(Json{{"payload", R"({"v":1,"kdf":{"v":3}})"}}));
    EXPECT_FALSE(meta_payload_is_newer(Json{{"payload", R"({"v":1,"kdf":{"v":2}})"}}));
    EXPECT_FALSE(meta_payload_is_newer(Json{{"payload", Json{{"v", 9}}}}));  // not a string
    EXPECT_FALSE(meta_payload_is_newer(Json::array()));
}

// Four steps on one database, and the first three build on each other's rows. A local vault with a
// key block replaces a target row without one; of two vaults with key blocks neither overwrites
// the other, since that would lose the only stored way to a key.
TEST_F(Bookkeeping, RescueCases) {
    // The device scope is local: nothing to do.
    plant_meta("vault:local", "local-vault", R"({"v":1})");
    rescue_local_vault(conn_, "vault:local");
    EXPECT_EQ(column("SELECT workspace_id FROM vault_meta"), std::vector<std::string>{"vault:local"});

    // Both protected: both stay.
    plant_meta("vault:u1", "cloud-vault", R"({"v":1})");
    rescue_local_vault(conn_, "vault:u1");
    EXPECT_EQ(column("SELECT workspace_id FROM vault_meta ORDER BY workspace_id"),
              (std::vector<std::string>{"vault:local", "vault:u1"}));

    // A key-less target row gives way and the local vault moves with its rows.
    conn_.execute("UPDATE vault_meta SET kdf = NULL WHERE workspace_id = 'vault:u1'");
    // The item and the cursor go along with the vault. Of the cursors 4 and 9 the lower one stays,
    // and the vault id local-vault takes the place of cloud-vault.
    plant_item("a", "vault:local");
    cursor("vault:local", "4");
    cursor("vault:u1", "9");
    rescue_local_vault(conn_, "vault:u1");
    EXPECT_EQ(column("SELECT workspace_id || '/' || vault_id FROM vault_meta"),
              std::vector<std::string>{"vault:u1/local-vault"});
    EXPECT_EQ(column("SELECT workspace_id FROM vault_items"), std::vector<std::string>{"vault:u1"});
    EXPECT_EQ(column("SELECT workspace_id || '=' || pull_cursor FROM sync_state"),
              std::vector<std::string>{"vault:u1=4"});

    // An unprotected local vault is not rescued.
    conn_.execute("DELETE FROM vault_meta");
    plant_meta("vault:local", "x", std::nullopt);
    rescue_local_vault(conn_, "vault:u2");
    EXPECT_EQ(column("SELECT workspace_id FROM vault_meta"), std::vector<std::string>{"vault:local"});
}

// ---- re-key push block ------------------------------------------------------

TEST_F(Bookkeeping, PushBlockStates) {
    // Reads the stored value directly, whereas read_rekey_push_block also requires a queued meta
    // record. Comparing the two tells a cleared block from one that is stored but no longer
    // applies.
    auto stored = [&] { return vault_core::vault_device_get(conn_, kRekeyPushBlockedKey); };
    set_rekey_push_block(conn_, "409 vault_rekeyed");
    EXPECT_EQ(stored(), std::nullopt);  // no meta record queued
    EXPECT_FALSE(meta_upsert_queued(conn_));

    queue("vault:other", kVaultRecordsEntity, "__meta__", "upsert");  // any scope counts
    struct Step {
        std::string refusal;
        std::optional<std::string> expected;
    };
    // Each refusal overwrites the one before. A text that names both reasons gives reauth, and
    // vault_epoch_jump gives rekeyed. The match is case-sensitive, so VAULT_REKEYED ends up at
    // reauth, just like the unknown text in the last step.
    for (const Step& s : {Step{"vault_rekeyed and recent_auth_required", "reauth"},
                          Step{"vault_epoch_jump", "rekeyed"}, Step{"second_factor_required", "reauth"},
                          Step{"VAULT_REKEYED", "reauth"}, Step{"server said no", "reauth"}}) {
        set_rekey_push_block(conn_, s.refusal);
        EXPECT_EQ(stored(), s.expected) << s.refusal;
        EXPECT_EQ(read_rekey_push_block(conn_), s.expected) << s.refusal;
    }
    conn_.execute("DELETE FROM outbox");
    EXPECT_EQ(read_rekey_push_block(conn_), std::nullopt);  // stored, but no meta record waits
    // The second call finds nothing stored and must still succeed.
    clear_rekey_push_block(conn_);
    clear_rekey_push_block(conn_);
    EXPECT_EQ(stored(), std::nullopt);
}

}  // namespace
}  // namespace zolvet::vault_sync
