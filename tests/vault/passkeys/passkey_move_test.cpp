/*
 * Checks how passkeys stored inside a login's data are moved into vault rows of their own. The
 * fixture's helpers write logins, run the move and read back rows, versions and the outbox. A
 * login that does not sync gives up its entries in one run, while a syncing one first gets its
 * rows written and keeps its entries until those rows carry a server_seq. The last test drives the
 * same move through the app's cycle step.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/runtime.h"
#include "lib/app.h"

#include "vault/passkeys/passkey_move.h"
#include "vault/passkeys/passkey_store.h"
#include "vault/passkeys/passkey_fixture.h"

namespace zolvet::vault::test {
namespace {

class PasskeyMove : public PasskeyDbTest {
protected:
    // The result counts passkeys taken out of their login, not rows written: a run that only
    // writes rows for a syncing login returns 0.
    std::int64_t run() {
        return with_vault_state(state_, [&](VaultSession& s) { return with_sync_db_link_passkeys(db_, s); });
    }
    // The id follows from login id and credential id alone, so a test can name a row before it
    // exists.
    std::string row_id(const std::string& login_id, const std::string& cid) {
        return vault_core::passkey_record_item_id(login_id, cid);
    }
    bool has_row(const std::string& id) {
        return with_conn([&](sync::Connection& c) { return load_vault_item_row(c, kScope, id).has_value(); });
    }
    // Stands in for the service's confirmation by setting server_seq directly; version and outbox
    // stay untouched.
    void acknowledge(const std::string& id) {
        with_conn([&](sync::Connection& c) { c.execute("UPDATE vault_items SET server_seq = 7 WHERE id = ?1", id); });
    }
};

TEST_F(PasskeyMove, NothingMovesWithoutTheFlag) {
    std::string id = login(Json{{"passkeys", Json::array({entry(kCredA)})}});
    for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("0")}) {
        flag(value);
        EXPECT_EQ(run(), 0);
        EXPECT_FALSE(has_row(row_id(id, kCredA)));
    }
    // Without the flag the run does not even need the key.
    with_vault_state(state_, [](VaultSession& s) { forget_vault_key(s); });
    EXPECT_EQ(run(), 0);
    flag("1");
    // The same call now fails, which shows that the flag is read before the key is asked for.
    EXPECT_EQ(error_of([&] { run(); }), "vault_locked");
}

TEST_F(PasskeyMove, ALoginThatDoesNotSyncMovesInOneRun) {
    flag("1");
    // The third entry has no credentialId to derive a row id from, so it stays in the login and
    // the run counts 2, not 3.
    std::string id = login(Json{{"passkeys", Json::array({entry(kCredA), entry(kCredB), Json{{"name", "keyless"}}})}},
                           "off");
    // This login's third argument excludes it from the move: kCredC is neither counted nor given a
    // row.
    std::string internal = login(Json{{"passkeys", Json::array({entry(kCredC)})}}, "off", "__internal");
    clear_outbox();
    EXPECT_EQ(run(), 2);
    EXPECT_EQ(queued(), std::vector<std::string>{});
    EXPECT_EQ(stored(row_id(id, kCredA)).sync_mode, "off");
    EXPECT_EQ(opened(row_id(id, kCredB))["loginId"], id);
    EXPECT_EQ(ids(id, "passkeys"), std::vector<std::string>{"<none>"});
    Json tombstones = opened(id)["passkeysDeleted"];
    ASSERT_EQ(tombstones.size(), 2u);
    // The moved mark tells this tombstone from one left by a delete, which holds just credentialId
    // and deletedAt.
    EXPECT_EQ(tombstones[0]["moved"], true);
    EXPECT_EQ(stored(id).name, "login");
    // The listing still shows both, now from their rows.
    EXPECT_EQ(list_item_passkeys(state_, db_, id).size(), 3u);
    EXPECT_FALSE(has_row(row_id(internal, kCredC)));

    // A second run finds nothing to move and rewrites nothing.
    std::int64_t version = stored(row_id(id, kCredA)).version;
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(stored(row_id(id, kCredA)).version, version);
}

TEST_F(PasskeyMove, ASyncingLoginWaitsForItsRowsToReachTheService) {
    flag("1");
    std::string id = login(Json{{"passkeys", Json::array({entry(kCredA), entry(kCredB)})}}, "on");
    std::int64_t login_version = stored(id).version;
    clear_outbox();
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(queued(), (std::vector<std::string>{"upsert " + row_id(id, kCredA), "upsert " + row_id(id, kCredB)}));
    EXPECT_EQ(stored(id).version, login_version);
    // The login keeps both entries although their rows exist, because neither row is confirmed
    // yet.
    EXPECT_EQ(ids(id, "passkeys"), (std::vector<std::string>{kCredA, kCredB}));

    // Unchanged rows with the login's mode are not written again.
    clear_outbox();
    acknowledge(row_id(id, kCredA));
    // One confirmed row out of two moves nothing, not even its own entry: the login waits for all
    // its rows.
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(queued(), std::vector<std::string>{});

    acknowledge(row_id(id, kCredB));
    EXPECT_EQ(run(), 2);
    // Both entries leave in a single rewrite of the login, so its version rises by one, not two.
    EXPECT_EQ(stored(id).version, login_version + 1);
    EXPECT_EQ(ids(id, "passkeys"), std::vector<std::string>{});
    EXPECT_EQ(queued(), std::vector<std::string>{"upsert " + id});
}

TEST_F(PasskeyMove, OneFailingLoginDoesNotStopTheOthers) {
    flag("1");
    std::string broken = login(Json{{"passkeys", Json::array({entry(kCredA)})}}, "off");
    std::string fine = login(Json{{"passkeys", Json::array({entry(kCredB)})}}, "off");
    // Sealed under another key: the login does not open.
    with_conn([&](sync::Connection& c) {
        SecretBytes other = test_key(3);
        // The associated data is the right one for this login, so the key alone makes opening
        // fail.
        auto sealed = vault_core::seal_vault_json(other.view(), vault_core::item_aad(kVaultId, broken), Json::object());
        c.execute("UPDATE vault_items SET nonce = ?1, data = ?2 WHERE id = ?3", sealed.nonce, sealed.ciphertext, broken);
    });
    EXPECT_EQ(run(), 1);
    EXPECT_TRUE(has_row(row_id(fine, kCredB)));
    EXPECT_FALSE(has_row(row_id(broken, kCredA)));
}

struct Recorder final : Emitter {
    std::vector<std::pair<std::string, Json>> events;
    // Name and payload are copied into the list, since both arguments are only borrowed for the
    // call.
    void emit(std::string_view name, const Json& payload) override { events.emplace_back(name, payload); }
};

// The cycle's entry: it never waits for the vault and defers while the vault
// is busy or locked, or while staged rows wait.
TEST_F(PasskeyMove, TheCycleStepDefersAndTellsOnce) {
    Runtime runtime;
    Recorder recorder;
    lib::App app(runtime, recorder, lib::AppPaths{});
    // Not owned: the fixture's state and database outlive the app.
    app.states().manage(std::shared_ptr<VaultState>(std::shared_ptr<void>(), &state_));
    // An empty owner makes the aliasing constructor keep the bare address, so releasing the last
    // copy deletes nothing.
    app.states().manage(std::shared_ptr<sync::SyncDb>(std::shared_ptr<void>(), &db_));
    flag("1");
    std::string id = login(Json{{"passkeys", Json::array({entry(kCredA)})}}, "off");
    std::string moved_row = row_id(id, kCredA);

    {
        auto held = state_.lock();
        // The step needs a thread other than the one holding the lock. That join returns while
        // held is still in scope proves that the step did not wait.
        std::thread other([&] { move_deferred_passkeys(app); });
        other.join();
    }
    EXPECT_FALSE(has_row(moved_row));

    // The staged row is for item 'x', not for this login, and still holds the move back.
    with_conn([](sync::Connection& c) {
        c.execute("INSERT INTO vault_incoming (item_id, source, data, updated_at, received_at) "
                  "VALUES ('x', 'pull', '{}', 1, 1)");
    });
    move_deferred_passkeys(app);
    EXPECT_FALSE(has_row(moved_row));
    with_conn([](sync::Connection& c) { c.execute("DELETE FROM vault_incoming"); });

    // With the staged row gone, the missing key is the one reason left to defer, and here it
    // raises no error, unlike run().
    with_vault_state(state_, [](VaultSession& s) { forget_vault_key(s); });
    move_deferred_passkeys(app);
    EXPECT_FALSE(has_row(moved_row));
    EXPECT_TRUE(recorder.events.empty());

    with_vault_state(state_, [&](VaultSession& s) { install_data_key(s, key_.clone()); });
    move_deferred_passkeys(app);
    EXPECT_TRUE(has_row(moved_row));
    // This second call has nothing left to move, so the event count stays at one.
    move_deferred_passkeys(app);
    ASSERT_EQ(recorder.events.size(), 1u);
    EXPECT_EQ(recorder.events[0].first, "vault:changed");
    EXPECT_EQ(to_compact(recorder.events[0].second), R"({"op":"passkeys"})");
}

}  // namespace
}  // namespace zolvet::vault::test
