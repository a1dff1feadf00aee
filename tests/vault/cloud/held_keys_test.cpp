/*
 * Covers the rules by which devices settle on one key block and one set of settings for a vault,
 * and the state derived from them: held keys, staged re-keys, the sync gate and the status report.
 * The helpers build real key blocks from fixed keys, so b1, b2 and rival in Verdicts are a first
 * block and two competing re-keys of it. Merge and ranking rules are tested on values alone.
 * HeldKeysDb adds the database, plants such blocks as stored, queued or staged rows and asks the
 * functions that read them.
 */
#include <gtest/gtest.h>

#include "core/log.h"
#include "sync_fixture.h"
#include "vault/cloud/gate.h"
#include "vault/cloud/held_keys.h"
#include "vault/cloud/merge_rules.h"
#include "vault/cloud/outbox_writer.h"
#include "vault/cloud/status.h"
#include "vault/crypto/aad.h"
#include "vault/crypto/keyblock.h"
#include "vault/crypto/rekey_epoch.h"
#include "vault/crypto/vault_rows.h"
#include "vault/crypto/wire.h"
#include "vault/crypto/wrap.h"

namespace zolvet::vault_sync {
namespace {

using vault_core::HeldKeys;
using vault_core::VaultKdf;
using zolvet::test::error_of;

constexpr std::string_view kVault = "vault-1";
constexpr std::string_view kWords =
    "abandon ability able about above absent absorb abstract absurd abuse access accident";

SecretBytes key_of(unsigned char tag) {
    // Fills the key with consecutive bytes from tag * 31 + 1, cut to eight bits: tag 1 gives 32 to
    // 63, and tag 9 starts at 280, which wraps to 24. The tags used here have different first
    // bytes, so their keys differ, and they are the same on each run.
    SecretBytes k(32);
    for (std::size_t i = 0; i < 32; ++i) k.data()[i] = std::byte(static_cast<unsigned char>(tag * 31 + i + 1));
    return k;
}

VaultKdf v1_block(std::span<const std::byte> key) {
    // A block in its first form. It carries the check value for this vault and key but no link to
    // an earlier key, so two such blocks cannot prove anything about each other. Version and epoch
    // keep their defaults.
    VaultKdf b;
    b.key_check = vault_core::compute_key_check(kVault, key);
    b.updated_at = "2026-01-01T00:00:00Z";
    return b;
}

// A real re-key of `block` to the key of `tag`, as a device would make it.
VaultKdf rekeyed(const VaultKdf& block, std::span<const std::byte> current, unsigned char tag) {
    // Key, salts, nonces and time are fixed instead of random, so a run repeats exactly. Callers
    // pass the key that belongs to the old block as current, because the new block keeps a link to
    // it, which held_vault_keys and classify_remote_keyblock follow later. Re-keys with different
    // tags share the time and differ in key.
    vault_core::RekeyMaterial m;
    m.rekey_time = "2026-05-01T10:00:00Z";
    m.key = key_of(tag);
    for (auto* a : {&m.pass_wrap_salt, &m.recovery_wrap_salt}) a->fill(std::byte(tag));
    for (auto* a : {&m.pass_wrap_nonce, &m.recovery_wrap_nonce, &m.prev_key_nonce}) a->fill(std::byte(tag + 1));
    return vault_core::build_rekeyed_kdf(kVault, block, current, "pass word", kWords, {8, 1, 1}, m).block;
}

Json json_of(const VaultKdf& b) { return vault_core::serialize_vault_kdf(b); }

HeldKeys held_of(std::initializer_list<std::pair<std::uint64_t, unsigned char>> entries) {
    HeldKeys held;
    // Callers write the newest epoch first, which is also the order of the chain that
    // held_vault_keys returns.
    for (auto [epoch, tag] : entries) vault_core::add_held_key(held, epoch, key_of(tag));
    return held;
}

std::string meta_payload(const VaultKdf& block, std::span<const std::byte> key, const Json& settings) {
    // The associated data ties the settings to the vault id and to this key block, so they open
    // only beside the same block. The sealing key need not be the block's own: several tests seal
    // with key 1 beside b2.
    Json kdf = json_of(block);
    auto sealed = vault_core::seal_vault_json(key, vault_core::settings_aad(kVault, kdf), settings);
    return vault_core::encode_wire_payload(sealed, kdf);
}

// ---- merge rules ------------------------------------------------------------

TEST(MergeRules, ItemMetadataStamp) {
    // At equal times the first side wins, so name is A. Fields found on one side are kept from
    // both, except pad and index, which are dropped. The revision is the highest of both plus one,
    // 7 + 1 = 8, createdAt is the earlier of the two, and updatedAt is the time passed in.
    Json a = {{"name", "A"}, {"rev", 7}, {"createdAt", "2024-01-01T00:00:00Z"}, {"pad", "xx"}, {"onlyA", 1}};
    Json b = {{"name", "B"}, {"index", {1}}, {"createdAt", "2023-12-31T23:59:59Z"}, {"onlyB", 2}};
    Json tie = merge_item_metadata(a, b, 5, 5, "now");
    EXPECT_EQ(to_compact(tie),
              R"({"name":"A","onlyA":1,"onlyB":2,"rev":8,"createdAt":"2023-12-31T23:59:59Z","updatedAt":"now"})");
    EXPECT_EQ(merge_item_metadata(a, b, 1, 2, "t")["name"], "B");  // newer side wins
    // Negative revisions follow the same rule: -3 + 1 = -2. A side that is not an object counts as
    // empty. A fraction and a number beyond int64 count as no revision, which gives 0 + 1 = 1.
    // INT64_MAX stays as it is, since adding one would overflow.
    EXPECT_EQ(merge_item_metadata(Json{{"rev", -5}}, Json{{"rev", -3}}, 0, 0, "t")["rev"], -2);
    EXPECT_EQ(merge_item_metadata(Json::object(), "not an object", 0, 0, "t")["rev"], 1);
    EXPECT_FALSE(merge_item_metadata(Json::object(), Json::object(), 0, 0, "t").contains("createdAt"));
    EXPECT_EQ(merge_item_metadata(Json{{"rev", 1.5}}, Json{{"rev", 18446744073709551615ULL}}, 0, 0, "t")["rev"], 1);
    EXPECT_EQ(merge_item_metadata(Json{{"rev", INT64_MAX}}, Json::object(), 0, 0, "t")["rev"], INT64_MAX);
}

TEST(MergeRules, SettingsDropTheBridgeFields) {
    // The bridge fields are left out whichever side they come from, even bridgeEnabled, on which
    // both sides agree. With times 1 and 2 the remote value off wins; at 2 and 2 the local value
    // stays.
    Json local = {{"syncDefault", "on"}, {"bridgeEnabled", true}, {"bridgeTokenHash", "h"}};
    Json remote = {{"syncDefault", "off"}, {"bridgeEnabled", true}, {"passkeysEnabled", true}};
    EXPECT_EQ(to_compact(merge_synced_settings(local, remote, 1, 2)), R"({"syncDefault":"off","passkeysEnabled":true})");
    EXPECT_EQ(merge_synced_settings(local, remote, 2, 2)["syncDefault"], "on");
}

TEST(MergeRules, KeyblockSupersedes) {
    struct Case {
        Json local, remote;
        std::string expected_check;
        KeyblockVerdict verdict;
    };
    // A remote keyCheck that is missing or differs from the expected one gives ForeignKey, even at
    // epoch 3 against 2. With a matching check the higher epoch wins, then the later updatedAt
    // compared as text, so 2026-02-01 beats its own prefix 2026-02. A full tie keeps the local
    // block. A fractional epoch gains nothing: 1.5 loses to 1.
    const Json local = {{"epoch", 2}, {"updatedAt", "2026-02"}, {"keyCheck", "L"}};
    const Case cases[] = {
        {local, {{"epoch", 2}, {"updatedAt", "2026-02"}, {"keyCheck", "X"}}, "X", KeyblockVerdict::KeepLocal},
        {local, {{"epoch", 1}, {"updatedAt", "2027"}, {"keyCheck", "X"}}, "X", KeyblockVerdict::KeepLocal},
        {local, {{"epoch", 2}, {"updatedAt", "2026-03"}, {"keyCheck", "X"}}, "X", KeyblockVerdict::Supersedes},
        {local, {{"epoch", 2}, {"updatedAt", "2026-02-01"}, {"keyCheck", "X"}}, "X", KeyblockVerdict::Supersedes},
        {local, {{"epoch", 3}}, "X", KeyblockVerdict::ForeignKey},
        {local, {{"epoch", 3}, {"keyCheck", "X"}}, "", KeyblockVerdict::ForeignKey},
        {local, {{"epoch", 3}, {"keyCheck", "Y"}}, "X", KeyblockVerdict::ForeignKey},
        {{{"epoch", 0}}, {{"epoch", 1.5}, {"updatedAt", "a"}, {"keyCheck", "X"}}, "X", KeyblockVerdict::Supersedes},
        {{{"epoch", 1}}, {{"epoch", 1.5}, {"updatedAt", "z"}, {"keyCheck", "X"}}, "X", KeyblockVerdict::KeepLocal},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(remote_keyblock_supersedes(c.local, c.remote, c.expected_check), c.verdict) << c.remote.dump();
    }
}

// ---- verdicts on real re-keys -----------------------------------------------

class Verdicts : public ::testing::Test {
protected:
    // The initialisers run in the order of declaration and use the members above them: k1 makes
    // b1, and b1 makes both re-keys. Reordering them would read a member before it is constructed.
    // b2 and rival have the same epoch and time, so their rank comes down to the key check.
    SecretBytes k1 = key_of(1);
    VaultKdf b1 = v1_block(k1.view());
    VaultKdf b2 = rekeyed(b1, k1.view(), 2);     // this device's re-key
    VaultKdf rival = rekeyed(b1, k1.view(), 3);  // another device's, from the same epoch
};

TEST_F(Verdicts, Table) {
    SecretBytes k9 = key_of(9);
    VaultKdf stale_claim = b2;  // an old key presented as a newer epoch
    stale_claim.epoch = 3;
    stale_claim.key_check = b1.key_check;
    // Two re-keys of epoch 1 from key 1: each device sees the other's, and
    // both name the same winner, whichever was pushed or queued.
    const bool rival_wins = keyblock_outranks(rival, b2);
    // If both blocks outranked each other, or neither did, the two devices could settle on
    // different keys, and the two rival rows below would prove nothing.
    ASSERT_NE(rival_wins, keyblock_outranks(b2, rival));
    const auto wins = [](bool w) { return w ? RemoteKeyblockVerdict::Verified : RemoteKeyblockVerdict::Outranked; };
    struct Case {
        const char* name;
        Json local;
        HeldKeys held;
        Json remote;
        RemoteKeyblockVerdict verdict;
    };
    // Held is the answer for a block of a lower epoch, whether its key is held, as for b1, or not,
    // as for key 9. Verified needs a held key that the remote block can be checked against: key 1
    // serves for b2, key 9 does not and gives Unverified. Two version 1 blocks of different keys
    // have no such link and stay Undecided, like a block of unknown version or an absent one. The
    // rival rows look at the same two blocks from both sides.
    Case cases[] = {
        {"same", json_of(b1), held_of({{1, 1}}), json_of(b1), RemoteKeyblockVerdict::Same},
        {"direct proof", json_of(b1), held_of({{1, 1}}), json_of(b2), RemoteKeyblockVerdict::Verified},
        {"rival seen here", json_of(b2), held_of({{2, 2}, {1, 1}}), json_of(rival), wins(rival_wins)},
        {"this device's block seen by the rival", json_of(rival), held_of({{2, 3}, {1, 1}}), json_of(b2),
         wins(!rival_wins)},
        {"held older key", json_of(b2), held_of({{2, 2}, {1, 1}}), json_of(b1), RemoteKeyblockVerdict::Held},
        {"lower epoch", json_of(b2), held_of({{2, 2}, {1, 1}}), json_of(v1_block(k9.view())),
         RemoteKeyblockVerdict::Held},
        {"old key as newer epoch", json_of(b2), held_of({{2, 2}, {1, 1}}), json_of(stale_claim),
         RemoteKeyblockVerdict::Unverified},
        {"no proof", json_of(b1), held_of({{1, 9}}), json_of(b2), RemoteKeyblockVerdict::Unverified},
        {"both version 1", json_of(b1), held_of({{1, 1}}), json_of(v1_block(k9.view())),
         RemoteKeyblockVerdict::Undecided},
        {"refused block", json_of(b1), held_of({{1, 1}}), Json{{"v", 9}}, RemoteKeyblockVerdict::Undecided},
        {"absent block", json_of(b1), held_of({{1, 1}}), nullptr, RemoteKeyblockVerdict::Undecided},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(classify_remote_keyblock(kVault, c.local, c.held, c.remote), c.verdict) << c.name;
    }
}

TEST(KeyblockRank, EpochThenTimeThenKeyCheckAndNeverBothWays) {
    struct Case {
        std::uint64_t epoch;
        const char* updated_at;
        const char* key_check;
    };
    // In rising order.
    const Case ranked[] = {
        {1, "2027", "z"}, {2, "", "z"}, {2, "2026-05", "a"}, {2, "2026-05", "b"}, {2, "2026-05-01", "a"}, {3, "", ""},
    };
    auto block = [](const Case& c) {
        VaultKdf b;
        b.v = 2;
        b.epoch = c.epoch;
        b.updated_at = c.updated_at;
        b.key_check = c.key_check;
        return b;
    };
    for (std::size_t i = 0; i < std::size(ranked); ++i) {
        for (std::size_t j = 0; j < std::size(ranked); ++j) {
            SCOPED_TRACE(::testing::Message() << i << " against " << j);
            // i > j also covers i == j: a block does not outrank itself, so meeting an identical
            // one changes nothing. Running each pair both ways shows that the order is strict. Row
            // 0 has the latest time but the lowest epoch, and it loses to the other rows.
            EXPECT_EQ(keyblock_outranks(block(ranked[i]), block(ranked[j])), i > j);
        }
    }
}

TEST_F(Verdicts, RemoteSettingsOpenWithAnyHeldKey) {
    // The settings are sealed with key 1 although the block beside them belongs to key 2. Key 2,
    // tried as a held key, does not open them, but key 1 further down the list does. Without a
    // fitting key, or under another vault id, the answer is nullopt and not an error.
    vault_core::MetaPayload payload =
        vault_core::parse_vault_meta_payload(meta_payload(b2, k1.view(), Json{{"syncDefault", "on"}}));
    EXPECT_EQ(open_remote_settings(held_of({{2, 2}, {1, 1}}), kVault, payload).value().at("syncDefault"), "on");
    EXPECT_EQ(open_remote_settings(held_of({{3, 3}}), kVault, payload), std::nullopt);
    EXPECT_EQ(open_remote_settings(held_of({{1, 1}}), "other-vault", payload), std::nullopt);
}

// Joins the blocks of Verdicts with the database fixture, so that the same b1, b2 and rival can be
// stored, staged and queued.
class HeldKeysDb : public Verdicts, protected testing::SyncDbFixture {};

TEST_F(HeldKeysDb, HeldKeysFromTheStoredBlock) {
    // Without a meta row there is no vault to hold keys for, and the call fails. A row without a
    // key block is accepted, and the given key is then held at epoch 1.
    EXPECT_EQ(error_of([&] { held_vault_keys(conn_, "vault:local", k1.view()); }), "vault_not_protected");
    plant_meta("vault:local", kVault, std::nullopt);
    EXPECT_EQ(held_vault_keys(conn_, "vault:local", k1.view()).at(0).epoch, 1u);

    // b2 leads back to the key before it, so the one key passed in yields two held keys, newest
    // first: epoch 2, then epoch 1 with the bytes of k1.
    conn_.execute("UPDATE vault_meta SET kdf = ?1", to_compact(json_of(b2)));
    SecretBytes k2 = key_of(2);
    HeldKeys chain = held_vault_keys(conn_, "vault:local", k2.view());
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[1].epoch, 1u);
    EXPECT_TRUE(std::ranges::equal(chain[1].key.view(), k1.view()));

    // A key the chain does not start from: logged, and the key alone is held.
    HeldKeys alone = held_vault_keys(conn_, "vault:local", k1.view());
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_EQ(alone[0].epoch, 2u);

    // A block of unknown version is an error, unlike the mismatched key above, which still gives a
    // chain of one.
    conn_.execute("UPDATE vault_meta SET kdf = '{\"v\":9}'");
    EXPECT_EQ(error_of([&] { held_vault_keys(conn_, "vault:local", k1.view()); }), "vault_update_required");
}

TEST_F(HeldKeysDb, QueuedMetaKeyCheckPassesOverWhatDoesNotRead) {
    // Both broken rows stay queued for the whole test: one has fields that are not JSON, the other
    // a payload that breaks off. The search has to pass them without throwing to reach the
    // readable record queued last.
    queue("vault:local", kVaultRecordsEntity, "__meta__", "upsert", "not json");
    queue("vault:local", kVaultRecordsEntity, "__meta__", "upsert", R"({"set":{"payload":"{"}})");
    EXPECT_FALSE(queued_meta_has_key_check(conn_, "vault:local", b2.key_check));
    queue("vault:other", kVaultRecordsEntity, "__meta__", "upsert",
          VaultRecordQueue::upsert_fields(meta_payload(b2, k1.view(), Json::object()), kVault, std::nullopt));
    EXPECT_FALSE(queued_meta_has_key_check(conn_, "vault:local", b2.key_check));  // another scope
    queue("vault:local", kVaultRecordsEntity, "__meta__", "upsert",
          VaultRecordQueue::upsert_fields(meta_payload(b2, k1.view(), Json::object()), kVault, std::nullopt));
    EXPECT_TRUE(queued_meta_has_key_check(conn_, "vault:local", b2.key_check));
}

TEST_F(HeldKeysDb, StagedRekeyState) {
    // The key is optional, and nullopt stands for a locked vault. Without a key a waiting re-key
    // can be noticed but not checked, so the answer is pending where an unlocked vault says
    // verified or unverified.
    auto state = [&](std::optional<std::span<const std::byte>> key) {
        return staged_rekey_state(conn_, "vault:local", key);
    };
    EXPECT_EQ(state(k1.view()), std::nullopt);  // no meta row
    plant_meta("vault:local", kVault, to_compact(json_of(b1)));
    EXPECT_EQ(state(std::nullopt), std::nullopt);  // nothing staged
    stage("__meta__", meta_payload(b2, k1.view(), Json::object()));
    stage("__meta__", "", true);  // a newer tombstone is passed over
    EXPECT_EQ(state(std::nullopt), "pending");
    EXPECT_EQ(state(k1.view()), "verified");
    SecretBytes k9 = key_of(9);
    conn_.execute("DELETE FROM vault_incoming");
    // This re-key starts from key 9 and so has no link to key 1. The payload itself is well
    // formed, hence unverified and not nullopt, the answer for the unreadable payload at the end.
    stage("__meta__", meta_payload(rekeyed(v1_block(k9.view()), k9.view(), 4), k9.view(), Json::object()));
    EXPECT_EQ(state(k1.view()), "unverified");
    // Locked, a block of an equal epoch under another key waits when it
    // outranks the local block (it does here).
    conn_.execute("UPDATE vault_meta SET kdf = ?1", to_compact(json_of(b2)));
    EXPECT_EQ(state(std::nullopt), "pending");
    conn_.execute("DELETE FROM vault_incoming");
    stage("__meta__", "", true);
    EXPECT_EQ(state(std::nullopt), std::nullopt);  // only tombstones
    stage("__meta__", "not a payload");
    EXPECT_EQ(state(std::nullopt), std::nullopt);
}

// While a re-key made elsewhere waits, this device's meta record (whoever
// queued it: a settings change, a reconcile, an enrolment) is not pushed.
TEST_F(HeldKeysDb, TheGateHoldsTheMetaRecordWhileARekeyWaits) {
    // Answers whether the meta record is held back. Both tables are emptied first, so the calls do
    // not affect each other, and a nullopt in staged stands for a tombstone. The gate is given no
    // key and so judges by the key blocks that lie open beside the sealed settings.
    auto meta_held = [&](const VaultKdf& local, std::vector<std::optional<VaultKdf>> staged) {
        conn_.execute_batch("DELETE FROM vault_meta; DELETE FROM vault_incoming");
        plant_meta("vault:local", kVault, to_compact(json_of(local)));
        for (const auto& block : staged) {
            if (block) stage("__meta__", meta_payload(*block, k1.view(), Json::object()));
            else stage("__meta__", "", true);
        }
        VaultSyncGate gate = vault_scope_sync_gate(conn_);
        // The flag and the entry in held have to agree, because either one may be used to decide
        // whether the record is pushed.
        EXPECT_EQ(gate.held.contains("__meta__"), gate.meta_waits_for_rekey);
        return gate.meta_waits_for_rekey && gate.kind == VaultSyncGate::Kind::Hold;
    };
    EXPECT_FALSE(meta_held(b1, {}));
    EXPECT_TRUE(meta_held(b1, {b2}));
    EXPECT_TRUE(meta_held(b1, {b2, b1, std::nullopt}));  // wherever it stands in the group
    EXPECT_FALSE(meta_held(b2, {b1}));                 // an older block: ours goes up
    // Two re-keys of one epoch: exactly one side waits for the other.
    EXPECT_NE(meta_held(b2, {rival}), meta_held(rival, {b2}));
}

// ---- status -----------------------------------------------------------------

TEST_F(HeldKeysDb, StatusMembersInOrderAndEligibility) {
    // The status can be read before a vault exists. The loop compares the order of the members as
    // well as their names, so adding or moving a member has to be matched in this list.
    Json none = read_vault_sync_status(conn_, std::nullopt);
    std::vector<std::string> keys;
    for (auto it = none.begin(); it != none.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"eligible", "ineligibleReason", "migrated", "enrolled", "scopeId",
                                              "vaultId", "mirrorRows", "staged", "stagedOldestAgeMs", "pending",
                                              "pullCursor", "oversizeItems", "lastError", "lastSyncedAt", "keyEpoch",
                                              "passphraseSetAt", "updateRequired", "rekey", "rekeyPush"}));
    EXPECT_EQ(none["ineligibleReason"], "vault_absent");
    EXPECT_EQ(none["scopeId"], "vault:local");
    EXPECT_TRUE(none["stagedOldestAgeMs"].is_null());

    // The reasons are tried in order: no vault, no key block, no key. A key is passed in here, but
    // it does not help while the row has no key block.
    plant_meta("vault:local", kVault, std::nullopt);
    EXPECT_EQ(read_vault_sync_status(conn_, k1.view())["ineligibleReason"], "vault_not_protected");
    VaultKdf odd = b1;
    odd.epoch = 7;  // a version-1 block is epoch 1 whatever it says
    conn_.execute("UPDATE vault_meta SET kdf = ?1", to_compact(json_of(odd)));
    Json locked = read_vault_sync_status(conn_, std::nullopt);
    EXPECT_EQ(locked["ineligibleReason"], "vault_locked");
    EXPECT_EQ(locked["keyEpoch"], 1);
    Json open = read_vault_sync_status(conn_, k1.view());
    EXPECT_TRUE(open["eligible"]);
    EXPECT_TRUE(open["ineligibleReason"].is_null());
}

TEST_F(HeldKeysDb, StatusReadsStoredTextsDefensively) {
    vault_core::vault_device_set(conn_, "scope_id", "vault:u1");
    // The value differs from the planted vault id, and migrated is still true below: it does not
    // depend on naming this vault.
    vault_core::vault_device_set(conn_, "migrated_from", "some-other-vault");
    vault_core::vault_device_set(conn_, "last_transport_error", "offline");
    vault_core::vault_device_set(conn_, "last_synced_at", "+1700");
    plant_meta("vault:u1", kVault, to_compact(json_of(b2)));
    plant_item("a", "vault:u1");
    plant_item("b", "vault:u1", true);
    queue("vault:u1", kVaultRecordsEntity, "a", "upsert");
    queue("vault:u1", "requests", "r", "upsert");
    // Staged at time 1, so its age is large but changes with the clock; the test below asks only
    // for more than 0.
    stage("x", "{}", false, std::nullopt, 1);
    struct Case {
        std::optional<std::string> cursor;
        std::int64_t read;
    };
    // A leading sign is accepted. A text that is not a whole decimal number reads as 0, and so
    // does NULL. lastSyncedAt behaves differently: an unreadable text gives null there, as the
    // value soon shows below.
    for (const Case& c : {Case{"+42", 42}, Case{"-42", -42}, Case{"4a", 0}, Case{"-", 0}, Case{"", 0},
                          Case{std::nullopt, 0}}) {
        conn_.execute("DELETE FROM sync_state");
        cursor("vault:u1", c.cursor);
        EXPECT_EQ(read_vault_sync_status(conn_, std::nullopt)["pullCursor"], c.read) << c.cursor.value_or("NULL");
    }
    Json s = read_vault_sync_status(conn_, std::nullopt);
    EXPECT_TRUE(s["migrated"]);
    EXPECT_TRUE(s["enrolled"]);
    // One of the two items counts, since b is a tombstone. One of the two outbox records counts as
    // pending, since the other belongs to the requests entity.
    EXPECT_EQ(s["mirrorRows"], 1);
    EXPECT_EQ(s["pending"], 1);
    EXPECT_EQ(s["staged"], 1);
    EXPECT_GT(s["stagedOldestAgeMs"].get<std::int64_t>(), 0);
    EXPECT_EQ(s["lastError"], "offline");
    EXPECT_EQ(s["lastSyncedAt"], 1700);
    EXPECT_EQ(s["keyEpoch"], 2);
    EXPECT_EQ(s["passphraseSetAt"], "2026-05-01T10:00:00Z");

    // The list keeps the stored order z, a, m instead of sorting the ids, and the sizes 1.5 and
    // "x" become 0. lastError describes the first entry and takes precedence over the transport
    // error offline, which is still stored.
    vault_core::vault_device_set(conn_, kOversizeItemsKey, R"({"z":100000,"a":1.5,"m":"x"})");
    vault_core::vault_device_set(conn_, "last_synced_at", "soon");
    s = read_vault_sync_status(conn_, std::nullopt);
    EXPECT_EQ(to_compact(s["oversizeItems"]), R"([{"id":"z","bytes":100000},{"id":"a","bytes":0},{"id":"m","bytes":0}])");
    EXPECT_EQ(s["lastError"], "z is 100000 bytes, over the 90000-byte limit \u2014 it is NOT syncing");
    EXPECT_TRUE(s["lastSyncedAt"].is_null());
    // Valid JSON of the wrong shape gives an empty list and does not make the whole status fail.
    vault_core::vault_device_set(conn_, kOversizeItemsKey, "[1]");
    EXPECT_EQ(read_vault_sync_status(conn_, std::nullopt)["oversizeItems"], Json::array());
}

TEST(MigrateReport, IsFixed) {
    // The function takes no connection, so the report cannot depend on what is stored. Comparing
    // the compact text fixes the order of the members too.
    EXPECT_EQ(to_compact(vault_sync_migrate_report()), R"({"state":"already","items":0,"tombstones":0,"backupPath":null})");
}

}  // namespace
}  // namespace zolvet::vault_sync
