/*
 * Checks the path of an item write from the put request to the stored row and the outbox, together
 * with the reads and deletes that depend on it. A login can have passkeys in two places: arrays
 * inside its own sealed data, and separate rows that name it in loginId. Many tests are about
 * keeping the two consistent, since writes carry the arrays along, sync changes and deletions
 * reach the rows, and reads merge both. The fixture needs a meta row with a key block and a data
 * key in the session before items can be written and queued.
 */
#include "vault/items/item_write.h"

#include <gtest/gtest.h>

#include "vault/crypto/aad.h"
#include "vault/crypto/keyblock.h"
#include "vault/crypto/wire.h"
#include "vault/items/item_delete.h"
#include "vault/items/item_read.h"
#include "vault/items/item_rows.h"
#include "vault/passkeys/passkey_rows.h"
#include "vault/session/meta.h"
#include "vault/vault_fixture.h"

namespace zolvet::vault::test {
namespace {

constexpr std::string_view kCred = "AAAAAAAAAAAAAAAAAAAAAA";

class ItemWrite : public VaultDbTest {
protected:
    ItemWrite() {
        // The key block matters here: as a later test shows, a write to a vault whose kdf is NULL
        // queues nothing, even for an item set to sync.
        with_conn([&](sync::Connection& c) { insert_vault_meta(c, meta_row(kdf_text())); });
        // Unlocks the session with a clone of the key that the helpers below seal with, so rows
        // planted directly and rows written by put open alike.
        with_vault_state(state_, [&](VaultSession& s) { install_data_key(s, key_.clone()); });
    }
    std::string kdf_text() {
        return to_compact(vault_core::serialize_vault_kdf(cheap_block(key_.view(), "p", kWords)));
    }

    // Runs the request check before the write, so an error that a test sees may come from either
    // step.
    Json put(PutItem item) {
        check_put_item(item);
        return put_item_blocking(state_, db_, std::move(item));
    }
    // The first member is the id. Leaving it empty asks for a new item, whose id is then read from
    // the result.
    Json put_login(Json data, std::optional<std::string> sync = std::nullopt) {
        return put({std::nullopt, "password", "login", std::move(sync), std::nullopt, std::move(data)});
    }
    // Stores a passkey as a row of its own, tied to its login only by the loginId in the sealed
    // record. The login need not exist, which the tests use for rows that must stay untouched.
    void add_passkey(std::string_view login_id, std::string_view row_id, std::string mode,
                     std::optional<std::int64_t> server_seq = std::nullopt) {
        Json record = Json::object();
        record["credentialId"] = std::string(row_id);
        record["rpId"] = "example.com";
        record["loginId"] = std::string(login_id);
        record["privateKey"] = "secret";
        with_conn([&](sync::Connection& c) {
            write_passkey_row(c, kScope, kVaultId, key_.view(), mode, false, row_id, record);
            // Set afterwards by hand, to make the row look like one the service has already
            // received. Deletion treats such rows differently from new ones.
            if (server_seq) c.execute("UPDATE vault_items SET server_seq = ?1 WHERE id = ?2", *server_seq, row_id);
        });
    }
    // Outbox entries of items as "<op> <id>", in order.
    std::vector<std::string> queued() {
        return with_conn([](sync::Connection& c) {
            std::vector<std::string> out;
            sync::Statement st = c.prepare("SELECT op || ' ' || entity_id FROM outbox ORDER BY seq");
            while (st.step()) out.push_back(st.get<std::string>(0));
            return out;
        });
    }
    // The row must exist, because the result is dereferenced without a check. A tombstone counts
    // as existing, and the deletion test relies on that.
    VaultItemRow stored(std::string_view id) {
        return *with_conn([&](sync::Connection& c) { return load_vault_item_row(c, kScope, id); });
    }
    // Plants data into an existing row, as the passkey store would have written it.
    void seal_into(std::string_view id, const Json& data) {
        auto sealed = vault_core::seal_vault_json(key_.view(), vault_core::item_aad(kVaultId, id), data);
        // The count in the index has to agree with the planted array, because this path bypasses
        // the code that normally derives it.
        std::string idx = to_compact(Json{{"passkeyCount", data.value("passkeys", Json::array()).size()}});
        with_conn([&](sync::Connection& c) {
            // Changes the payload and index only. The version stays as it was and nothing is
            // queued.
            c.execute("UPDATE vault_items SET nonce = ?1, data = ?2, idx = ?3 WHERE id = ?4", sealed.nonce,
                      sealed.ciphertext, idx, id);
        });
    }

    SecretBytes key_ = test_key();
    VaultState state_;
};

TEST_F(ItemWrite, StoredPasskeyArraysAreCarriedAndCannotBeChanged) {
    std::string id = put_login(Json::object())["id"];
    Json stored_data = parse_strict(R"({"passkeys":[{"credentialId":"c1","rpId":"r","alg":-7,"k":[1,2]}],)"
                                    R"("passkeysDeleted":null})");
    seal_into(id, stored_data);
    // Puts new data over the same item and gives the error text, or "<no error>" when the put is
    // accepted.
    auto attempt = [&](std::string_view data) {
        return error_of([&] {
            put({id, "password", "login", std::nullopt, std::nullopt, parse_strict(data)});
        });
    };
    // Left out: carried in, counted and sealed with the new data.
    EXPECT_EQ(attempt(R"({"username":"ann"})"), "<no error>");
    Json got = vault_get_item_task(state_, db_, id);
    EXPECT_EQ(to_compact(got["data"]), R"({"username":"ann","passkeys":[{"credentialId":"c1","rpId":"r","alg":-7,)"
                                       R"("k":[1,2]}],"passkeysDeleted":null})");
    EXPECT_EQ(got["index"]["passkeyCount"], 1);
    // Repeated unchanged (member order inside a record is free).
    EXPECT_EQ(attempt(R"({"passkeys":[{"k":[1,2],"alg":-7,"rpId":"r","credentialId":"c1"}],"passkeysDeleted":null})"),
              "<no error>");
    // Each of these differs from what is stored: an empty array would drop the record, -7.0 is not
    // the same number kind as -7, and an empty passkeysDeleted is not the stored null.
    for (auto data : {R"({"passkeys":[]})", R"({"passkeys":[{"credentialId":"c1","rpId":"r","alg":-7.0,"k":[1,2]}]})",
                      R"({"passkeysDeleted":[]})"}) {
        EXPECT_EQ(attempt(data), "passkeys_not_writable") << data;
    }
    // An object in place of the array is malformed, which is reported as such and not as a
    // forbidden change.
    EXPECT_EQ(attempt(R"({"passkeys":{}})"), "invalid passkey record");
    // One for the first put and one for each of the two accepted attempts. The refused ones and
    // seal_into did not raise it.
    EXPECT_EQ(stored(id).version, 3);

    // A new item may carry only empty arrays.
    Json valid = parse_strict(R"([{"v":1,"credentialId":"AAAAAAAAAAAAAAAAAAAAAA","rpId":"a.b","alg":-7}])");
    EXPECT_EQ(error_of([&] { put_login(Json{{"passkeys", Json::array()}}); }), "<no error>");
    EXPECT_EQ(error_of([&] { put_login(Json{{"passkeys", valid}}); }), "passkeys_not_writable");
    // The record was well formed before and was refused only as not writable. With this alg it is
    // invalid, and that error comes first.
    valid[0]["alg"] = -8;
    EXPECT_EQ(error_of([&] { put_login(Json{{"passkeys", valid}}); }), "invalid passkey record");

    // A row without payload is not found before its new data is looked at.
    with_conn([&](sync::Connection& c) { c.execute("UPDATE vault_items SET nonce = NULL WHERE id = ?1", id); });
    EXPECT_EQ(attempt(R"({"k":")" + std::string(70000, 'x') + "\"}"), "item not found");
}

TEST_F(ItemWrite, ALoginsPasskeyCountMayNotShrinkThroughAPut) {
    std::string id = put_login(Json::object())["id"];
    seal_into(id, parse_strict(R"({"passkeys":[{"credentialId":"c1"},{"credentialId":"c2"}]})"));
    // The put would turn a login holding two passkeys into a note without any. Refusing it keeps
    // them from being lost with the change of type.
    EXPECT_EQ(error_of([&] { put({id, "note", "n", std::nullopt, std::nullopt, Json::object()}); }), "internal_error");
}

TEST_F(ItemWrite, InternalItems) {
    auto internal = [&](std::string name, std::string type, Json data, std::string sync) {
        return error_of([&] {
            // put_internal_item works on a session and a connection that the caller already has,
            // so both are opened here, the session first.
            with_vault_state(state_, [&](VaultSession& s) {
                with_conn([&](sync::Connection& c) { put_internal_item(s, c, std::nullopt, type, name, data, sync); });
            });
        });
    };
    // The two underscores alone are enough of a name, and a name of over 300 characters with
    // trailing spaces passes too. A leading space is not trimmed away before the prefix is
    // checked.
    EXPECT_EQ(internal("__", "note", Json::object(), "off"), "<no error>");
    EXPECT_EQ(internal("__x" + std::string(300, 'y') + "  ", "note", Json::object(), "off"), "<no error>");
    EXPECT_EQ(internal("_x", "note", Json::object(), "off"), "internal items are named __\u2026");
    EXPECT_EQ(internal(" __x", "note", Json::object(), "off"), "internal items are named __\u2026");
    // This name has the right prefix but is reserved, so it gets an error of its own.
    EXPECT_EQ(internal("__browser__", "note", Json::object(), "off"), "__browser__ is not writable via vault_put_item");
    // The sync mode must be given, the data must be an object, and passkeys cannot be written this
    // way. The three share one error.
    EXPECT_EQ(internal("__x", "note", Json::object(), ""), "invalid internal item");
    EXPECT_EQ(internal("__x", "note", Json::array(), "on"), "invalid internal item");
    EXPECT_EQ(internal("__x", "passkey", Json::object(), "on"), "invalid internal item");
    EXPECT_TRUE(queued().empty());  // "off" items never queue
}

TEST_F(ItemWrite, WhetherAWriteQueuesFollowsTheItemTheDefaultAndTheKeyBlock) {
    with_conn([](sync::Connection& c) { c.execute("UPDATE vault_meta SET sync_default = 'off'"); });
    std::string id = put({std::nullopt, "note", "n", std::nullopt, std::nullopt, Json::object()})["id"];
    EXPECT_TRUE(queued().empty());
    // The item's own setting wins over the vault default, which is still off.
    put({id, "note", "n", std::string("on"), std::nullopt, Json::object()});
    EXPECT_EQ(queued(), std::vector<std::string>{"upsert " + id});
    with_conn([](sync::Connection& c) { c.execute_batch("DELETE FROM outbox; UPDATE vault_meta SET kdf = NULL"); });
    // The same put that queued an entry a moment ago. Only the key block is missing now, and that
    // alone stops the queueing.
    put({id, "note", "n", std::string("on"), std::nullopt, Json::object()});
    EXPECT_TRUE(queued().empty());
}

TEST_F(ItemWrite, ASyncChangeMovesTheLoginsPasskeyRowsInTheSameTransaction) {
    std::string login = put_login(Json::object())["id"];
    add_passkey(login, "pk-own", "inherit");
    add_passkey("someone-else", "pk-other", "inherit");
    // Drops what the setup queued, so that the entries below come from the sync change alone.
    with_conn([](sync::Connection& c) { c.execute("DELETE FROM outbox"); });

    put({login, "password", "login", std::string("on"), std::nullopt, Json::object()});
    EXPECT_EQ(stored("pk-own").sync_mode, "on");
    EXPECT_EQ(stored("pk-other").sync_mode, "inherit");
    // The login comes first and its own passkey row after it. The row of the other login is
    // neither changed nor queued.
    EXPECT_EQ(queued(), (std::vector<std::string>{"upsert " + login, "upsert pk-own"}));

    // A passkey row that cannot be rewritten undoes the login's write too.
    with_conn([](sync::Connection& c) {
        c.execute("DELETE FROM outbox");
        // The trigger stops updates of passkey rows only. The login itself has been written by the
        // time it fires, so nothing but a rollback of the whole transaction can bring its old name
        // back.
        c.execute_batch(
            "CREATE TRIGGER no_passkeys BEFORE UPDATE ON vault_items WHEN NEW.item_type = 'passkey' "
            "BEGIN SELECT RAISE(ABORT, 'passkey rows are frozen'); END");
    });
    EXPECT_EQ(error_of([&] { put({login, "password", "renamed", std::string("off"), std::nullopt, Json::object()}); }),
              "passkey rows are frozen");
    // The old name, the old sync mode and the empty outbox together show that nothing of the
    // failed put remained.
    VaultItemRow row = stored(login);
    EXPECT_EQ(row.name, "login");
    EXPECT_EQ(row.sync_mode, "on");
    EXPECT_TRUE(queued().empty());
}

TEST_F(ItemWrite, DeletingALoginTombstonesItsPasskeysAsEachSyncDecides) {
    std::string login = put_login(Json::object(), std::string("off"))["id"];
    add_passkey(login, "pk-acked", "inherit", 3);
    add_passkey(login, "pk-new", "inherit");
    add_passkey("other", "pk-other", "inherit");
    // All three rows are tombstoned, but each queues by its own state. The login is off and stays
    // silent. pk-new has no server_seq, so the service has nothing to delete. Only pk-acked both
    // syncs and has reached the service.
    delete_item_in_scope(db_, login, key_.view());
    EXPECT_TRUE(stored(login).deleted);
    EXPECT_TRUE(stored("pk-acked").deleted);
    EXPECT_TRUE(stored("pk-new").deleted);
    EXPECT_FALSE(stored("pk-other").deleted);
    // The deletion goes out sealed with its time, then as the delete itself.
    EXPECT_EQ(queued(), (std::vector<std::string>{"upsert pk-acked", "delete pk-acked"}));

    delete_item_in_scope(db_, login, key_.view());  // already deleted: nothing more
    EXPECT_EQ(queued().size(), 2u);
    // A live passkey row cannot be deleted as an item by its own id; it goes with its login.
    EXPECT_EQ(error_of([&] { delete_item_in_scope(db_, "pk-other", key_.view()); }), "item not found");
    // A tombstone: like any.
    EXPECT_EQ(error_of([&] { delete_item_in_scope(db_, "pk-acked", key_.view()); }), "<no error>");
}

TEST_F(ItemWrite, ReadsMergeALoginsOwnPasskeyRowsWithoutSecrets) {
    std::string login = put_login(Json{{"username", "ann"}})["id"];
    add_passkey(login, "pk-own", "inherit");
    add_passkey("other", "pk-other", "inherit");
    Json got = vault_get_item_task(state_, db_, login);
    // The login's data has no passkeys of its own here, so the one entry must come from the merged
    // row. The row of the other login stays out.
    ASSERT_EQ(got["data"]["passkeys"].size(), 1u);
    EXPECT_EQ(got["data"]["passkeys"][0]["credentialId"], "pk-own");
    EXPECT_FALSE(got["data"]["passkeys"][0].contains("privateKey"));
    // The passkey row exists, but a read by its id answers as if it did not.
    EXPECT_EQ(error_of([&] { vault_get_item_task(state_, db_, "pk-own"); }), "item not found");

    // Listing adds the rows to the login's own count.
    with_conn([&](sync::Connection& c) {
        PasskeyCounts counts = count_passkeys_by_login(c, kScope);
        EXPECT_EQ(counts.at(login), 1);
        Json envelope = Json{{"id", login}, {"index", Json{{"passkeyCount", 2}, {"folder", "f"}}}};
        // The index already counts 2 passkeys from the login's own data and one separate row is
        // added, which gives 3. The other members and their order stay.
        add_passkey_count(envelope, counts);
        EXPECT_EQ(to_compact(envelope["index"]), R"({"passkeyCount":3,"folder":"f"})");
    });
}

TEST_F(ItemWrite, ItemsOpenedForTheCoresOwnUse) {
    std::string note = put({std::nullopt, "custom", "ai", std::nullopt, std::nullopt, Json{{"apiKey", "sk-1"}}})["id"];
    std::string login = put_login(Json::object())["id"];
    seal_into(login, parse_strict(R"({"passkeys":[{"credentialId":"c","privateKey":"k","prfSecret":"p"}]})"));
    add_passkey(login, "pk", "inherit");
    // Noted before the items are opened, to prove below that such opening does not count as
    // activity.
    auto before = with_vault_state(state_, [](VaultSession& s) { return s.last_activity; });

    ItemForUse item = open_vault_item_for_use(db_, state_, note);
    EXPECT_EQ(item.item_type, "custom");
    EXPECT_EQ(to_compact(item.data), R"({"apiKey":"sk-1"})");
    ItemForUse own = open_vault_item_for_use(db_, state_, login);  // its own data: rows are not merged
    // The credential kept in the login's own array comes back without its privateKey and
    // prfSecret, although this read is for internal use.
    EXPECT_EQ(to_compact(own.data), R"({"passkeys":[{"credentialId":"c"}]})");
    EXPECT_EQ(error_of([&] { open_vault_item_for_use(db_, state_, "pk"); }), "item not found");
    EXPECT_EQ(with_vault_state(state_, [](VaultSession& s) { return s.last_activity; }), before);

    // Opening an item needs the key in the session. Once it is forgotten, the error is
    // vault_locked even though the row is still there.
    with_vault_state(state_, [](VaultSession& s) { forget_vault_key(s); });
    EXPECT_EQ(error_of([&] { open_vault_item_for_use(db_, state_, note); }), "vault_locked");
}

}  // namespace
}  // namespace zolvet::vault::test
