/*
 * Tests the sweep that brings records still sealed under an earlier key up to the current one
 * after a re-key. Readiness yields a plan with scope and epoch, collection takes listed cloud rows
 * and queues resealed ones in the outbox, and the grace step removes previous keys from the stored
 * block. They share the session state, the database and a record of the last sweep that lives
 * outside the fixture. Collection needs an unlocked vault and a vault_meta row for its scope.
 */
#include "vault/sync/sweep.h"

#include <gtest/gtest.h>

#include <thread>

#include "sync/engine/vault_cycle.h"
#include "vault/cloud/outbox_writer.h"
#include "vault/crypto/aad.h"
#include "vault/crypto/deletion.h"
#include "vault/crypto/rekey_epoch.h"
#include "vault/session/meta.h"
#include "vault/vault_fixture.h"

namespace zolvet::vault::test {
namespace {

// Roughly seven years after the re-key time set in the fixture, so the grace period has run out at
// this moment.
constexpr std::int64_t kNow = 1'800'000'000;

// A vault re-keyed from epoch 1 (key k1) to epoch 2 (key k2), unlocked.
class Sweep : public VaultDbTest {
protected:
    // The salts and nonces are filled before build_rekeyed_kdf because it takes them from the
    // material. The stored block and the installed key must both belong to epoch 2, or the tests
    // would start from a vault that does not match its session.
    Sweep() {
        vault_core::VaultKdf first = cheap_block(k1_.view(), "pw", kWords);
        vault_core::RekeyMaterial m{"2020-01-01T00:00:00Z", test_key(2), {}, {}, {}, {}, {}};
        vault_core::fill_random(m.prev_key_nonce);
        vault_core::fill_random(m.pass_wrap_salt);
        vault_core::fill_random(m.recovery_wrap_salt);
        vault_core::fill_random(m.pass_wrap_nonce);
        vault_core::fill_random(m.recovery_wrap_nonce);
        vault_core::RekeyedKdf second = vault_core::build_rekeyed_kdf(kVaultId, first, k1_.view(), "pw2", kWords,
                                                                      kCheapCost, m);
        block_ = to_compact(vault_core::serialize_vault_kdf(second.block));
        with_conn([&](sync::Connection& c) { insert_vault_meta(c, meta_row(block_)); });
        with_vault_state(state_, [](VaultSession& s) { install_data_key(s, test_key(2)); });
        *sync::last_vault_sweep().lock() = std::nullopt;
    }
    // The last sweep record outlives a single test, so it is cleared at both ends; a leftover
    // could make a later readiness check rest.
    ~Sweep() override { *sync::last_vault_sweep().lock() = std::nullopt; }

    // Seals the data and the metadata separately, each bound to the vault id and item id through
    // its own associated data, so a payload made for one id does not open under another.
    static std::string payload(std::span<const std::byte> key, std::string_view id) {
        auto d = vault_core::seal_vault_json(key, vault_core::item_aad(kVaultId, id), Json{{"id", id}});
        auto m = vault_core::seal_vault_json(key, vault_core::item_meta_aad(kVaultId, id), Json{{"type", "note"}});
        return to_compact(Json{{"v", 1}, {"n", d.nonce}, {"c", d.ciphertext}, {"mn", m.nonce}, {"mc", m.ciphertext}});
    }
    // Payload, version and vault id are taken as Json so that rows can carry nulls, fractions and
    // oversized numbers.
    static Json listed(std::string_view uid, const Json& payload, const Json& version,
                       const Json& vault_id = kVaultId) {
        return Json{{"uid", uid}, {"payload", payload}, {"version", version}, {"vault_id", vault_id}};
    }

    std::optional<SweepPlan> ready(std::int64_t now = kNow) { return vault_sweep_ready(state_, db_, now); }
    std::int64_t count(std::string_view sql) {
        return with_conn([&](sync::Connection& c) { return c.query_one<std::int64_t>(sql); });
    }

    SecretBytes k1_ = test_key(1);
    std::string block_;
    VaultState state_;
};

TEST_F(Sweep, ReadinessWaitsForAnOpenIdleVaultWithNothingStaged) {
    ASSERT_TRUE(ready());
    EXPECT_EQ(ready()->scope, "vault:local");
    EXPECT_EQ(ready()->epoch, 2u);

    {  // busy elsewhere: not waited for
        auto held = state_.lock();
        // Starts out holding a plan, so the empty result below can only come from the call itself.
        std::optional<SweepPlan> seen = SweepPlan{};
        // Runs on another thread because this one holds the state lock until the block ends. If
        // readiness waited for the lock, join would never return.
        std::thread([&] { seen = ready(); }).join();
        EXPECT_FALSE(seen);
    }
    // A single staged incoming row is enough to hold the sweep back. It is deleted afterwards so
    // that the later checks do not fail because of it.
    with_conn([](sync::Connection& c) {
        c.execute("INSERT INTO vault_incoming (item_id, source, data, updated_at, received_at) "
                  "VALUES ('x', 'pull', '{}', 1, 1)");
    });
    EXPECT_FALSE(ready());
    with_conn([](sync::Connection& c) { c.execute("DELETE FROM vault_incoming"); });

    // Swept clean a day ago at this epoch rests; another epoch or scope does not.
    *sync::last_vault_sweep().lock() = sync::LastVaultSweep{"vault:local", 2, kNow - 86'399};
    // 86,399 seconds have passed, one short of a day. Asking one second later makes it 86,400, and
    // the sweep is due again.
    EXPECT_FALSE(ready());
    EXPECT_TRUE(ready(kNow + 1));
    *sync::last_vault_sweep().lock() = sync::LastVaultSweep{"vault:local", 1, kNow};
    EXPECT_TRUE(ready());
    *sync::last_vault_sweep().lock() = sync::LastVaultSweep{"vault:u1", 2, kNow};
    EXPECT_TRUE(ready());

    with_vault_state(state_, [](VaultSession& s) { forget_vault_key(s); });
    EXPECT_FALSE(ready());
}

TEST_F(Sweep, AVaultNeverReKeyedIsNeverSwept) {
    // The new block uses the key already installed, so the vault stays unlocked and differs only
    // in having no re-key behind it.
    with_conn([&](sync::Connection& c) {
        c.execute("UPDATE vault_meta SET kdf = ?1",
                  to_compact(vault_core::serialize_vault_kdf(cheap_block(test_key(2).view(), "pw", kWords))));
    });
    EXPECT_FALSE(ready());
}

TEST_F(Sweep, CollectionResealsWhatOpensAndPassesOverTheRest) {
    // A change already waiting for this id must survive, so the listed row of the same name is
    // passed over.
    with_conn([&](sync::Connection& c) {
        vault_sync::enqueue_vault_record(c, "vault:local", "queued", "delete", kVaultId, R"({"v":1})", std::nullopt);
    });
    // Belongs to neither epoch, so nothing in the vault can open what it seals.
    SecretBytes foreign = test_key(9);
    // Only "old" and "no-vault-id" qualify; the other rows each have a reason to be left alone.
    // The oversized version is 2^63, one more than an int64 can hold. A null vault id is accepted,
    // while one naming another vault is not.
    std::vector<Json> rows{
        listed("old", payload(k1_.view(), "old"), 4),
        listed("__meta__", payload(k1_.view(), "__meta__"), 4),
        listed("other-vault", payload(k1_.view(), "other-vault"), 4, "another"),
        listed("no-payload", nullptr, 4),
        listed("fraction", payload(k1_.view(), "fraction"), 1.5),
        listed("too-big", payload(k1_.view(), "too-big"), Json(std::uint64_t(1) << 63)),
        listed("queued", payload(k1_.view(), "queued"), 4),
        listed("current", payload(test_key(2).view(), "current"), 4),
        listed("unreadable", payload(foreign.view(), "unreadable"), 4),
        // Swept as an upsert, a deletion would bring its record back.
        listed("deletion", vault_core::build_deletion_payload(k1_.view(), kVaultId, "deletion", 5), 4),
        Json("not an object"),
        listed("no-vault-id", payload(k1_.view(), "no-vault-id"), 6, nullptr),
    };
    EXPECT_EQ(vault_sweep_collect(state_, db_, "vault:local", rows), 2);
    auto entries = with_conn([](sync::Connection& c) {
        std::vector<std::tuple<std::string, std::int64_t, std::string>> out;
        // Filtering on upsert leaves out the delete queued at the start, and the ordering puts
        // "no-vault-id" before "old", which the indexes below rely on.
        sync::Statement st = c.prepare(
            "SELECT entity_id, base_version, fields FROM outbox WHERE op = 'upsert' ORDER BY entity_id");
        while (st.step()) out.emplace_back(st.get<std::string>(0), st.get<std::int64_t>(1), st.get<std::string>(2));
        return out;
    });
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(std::get<0>(entries[0]), "no-vault-id");
    // The listed version travels along as the base version of the queued change, 6 here and 4 for
    // "old".
    EXPECT_EQ(std::get<1>(entries[0]), 6);
    EXPECT_EQ(std::get<0>(entries[1]), "old");
    EXPECT_EQ(std::get<1>(entries[1]), 4);
    Json fields = parse_strict(std::get<2>(entries[1]));
    EXPECT_EQ(fields["sweep"], true);
    EXPECT_EQ(fields["set"]["key_epoch"], 2);
    EXPECT_EQ(fields["set"]["vault_id"], kVaultId);
    vault_core::ItemPayload p = vault_core::parse_item_payload(fields["set"]["payload"].get<std::string>());
    // The row was sealed under the epoch 1 key, so opening it with the epoch 2 key and the same
    // associated data shows it was resealed with its content intact.
    EXPECT_EQ(vault_core::vault_decrypt(test_key(2).view(), vault_core::item_aad(kVaultId, "old"), p.fields->n,
                                        p.fields->c),
              (Json{{"id", "old"}}));

    // Queued once, passed over on the next listing until it is pushed.
    EXPECT_EQ(vault_sweep_collect(state_, db_, "vault:local", rows), 0);
}

TEST_F(Sweep, CollectionRefusals) {
    // The key is installed but this scope has no vault_meta row. The list is empty, so the refusal
    // does not depend on any row.
    EXPECT_EQ(error_of([&] { vault_sweep_collect(state_, db_, "vault:u9", {}); }), "vault_not_protected");
    with_vault_state(state_, [](VaultSession& s) { forget_vault_key(s); });
    EXPECT_EQ(error_of([&] { vault_sweep_collect(state_, db_, "vault:local", {}); }), "vault_locked");
}

TEST_F(Sweep, GraceStepDropsPreviousKeysPastTheirPeriod) {
    // This is 2020-01-01T00:00:00Z in Unix seconds, the exact re-key time, so no time at all has
    // passed.
    EXPECT_FALSE(vault_sweep_grace_step(state_, db_, "vault:local", 1'577'836'800));  // the re-key's own day
    EXPECT_TRUE(vault_sweep_grace_step(state_, db_, "vault:local", kNow));
    Json block = parse_strict(*with_conn([](sync::Connection& c) { return load_vault_meta(c, kScope); })->kdf);
    EXPECT_FALSE(block.contains("prev"));
    // Dropping the keys changes the block, and that change is queued for sync as one __meta__
    // entry.
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE entity_id = '__meta__'"), 1);
    EXPECT_FALSE(vault_sweep_grace_step(state_, db_, "vault:local", kNow));  // nothing left to drop
    with_vault_state(state_, [](VaultSession& s) { forget_vault_key(s); });
    // Without the key the step returns false, whereas collection throws vault_locked.
    EXPECT_FALSE(vault_sweep_grace_step(state_, db_, "vault:local", kNow));
}

// The uid, payload and version must be present with the right type or the whole row is refused; a
// number sent as text does not count.
TEST(StaleRecord, ReadsOnlyUsableRows) {
    EXPECT_FALSE(read_stale_record(Json::array()));
    EXPECT_FALSE(read_stale_record(Json{{"uid", 1}, {"payload", "p"}, {"version", 1}}));
    EXPECT_FALSE(read_stale_record(Json{{"uid", "a"}, {"payload", "p"}}));
    EXPECT_FALSE(read_stale_record(Json{{"uid", "a"}, {"payload", "p"}, {"version", "1"}}));
    // A vault id of the wrong type is read as absent instead of sinking the row, and a negative
    // version is passed on unchanged.
    std::optional<StaleRecord> r =
        read_stale_record(Json{{"uid", "a"}, {"payload", "p"}, {"version", -3}, {"vault_id", 5}});
    ASSERT_TRUE(r);
    EXPECT_EQ(std::make_tuple(r->uid, r->payload, r->version, r->vault_id),
              std::make_tuple(std::string("a"), std::string("p"), std::int64_t(-3), std::optional<std::string>()));
}

}  // namespace
}  // namespace zolvet::vault::test
