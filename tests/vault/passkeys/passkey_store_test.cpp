/*
 * Exercises listing, deleting, renaming, saving and importing a login's passkeys, whether they sit
 * in the login's data or in rows of their own. An edit loads both kinds together, changes the
 * merged data and saves each passkey back to where it belongs. The tests read the sealed items,
 * their versions and the outbox afterwards, to show which items were rewritten and that a refused
 * save leaves nothing behind. Many of them clear the outbox after setting up, so that it holds
 * just the writes of the edit under test.
 */
#include <gtest/gtest.h>

#include "vault/passkeys/passkey_edits.h"
#include "vault/passkeys/passkey_save.h"
#include "vault/passkeys/passkey_store.h"
#include "vault/passkeys/passkey_fixture.h"

namespace zolvet::vault::test {
namespace {

class PasskeyStore : public PasskeyDbTest {
protected:
    Json list(std::string_view id) { return list_item_passkeys(state_, db_, id); }
    std::vector<std::string> listed_ids(std::string_view id) {
        std::vector<std::string> out;
        for (const Json& s : list(id)) out.push_back(s["credentialId"].is_string() ? s["credentialId"].get<std::string>() : "<none>");
        return out;
    }
    template <class F>
    std::string edit(F&& fn) {
        // The vault session is taken first and the connection inside it. An exception from fn
        // passes out through both before error_of turns it into text, and success reads "<no
        // error>".
        return error_of([&] {
            with_vault_state(state_, [&](VaultSession& s) { with_conn([&](sync::Connection& c) { fn(s, c); }); });
        });
    }
    // The default clock, 1,700,000,000,000 ms, is 2023-11-14T22:13:20Z, the deletedAt that the
    // tests expect.
    std::string remove(std::string_view item, std::string_view cid, std::int64_t now_ms = 1'700'000'000'000) {
        return edit([&](VaultSession& s, sync::Connection& c) { delete_item_passkey(s, c, item, cid, now_ms); });
    }
    // The default ends in 999 ms so that the cut to whole seconds shows: updatedAtMs keeps the 999
    // while updatedAt still reads 22:13:20Z.
    std::string rename(std::string_view item, std::string_view cid, std::string_view name,
                       std::int64_t now_ms = 1'700'000'000'999) {
        return edit([&](VaultSession& s, sync::Connection& c) { rename_item_passkey(s, c, item, cid, name, now_ms); });
    }
};

TEST_F(PasskeyStore, ListingMergesInlineEntriesAndRows) {
    std::string id = login(Json{{"passkeys", Json::array({entry(kCredC), Json{{"name", "no id"}}})}});
    row(id, entry(kCredA));
    std::string other = login(Json::object());
    row(other, entry(kCredB));
    // Inline entries and rows come out as one list sorted by credential id, with the keyless entry
    // last.
    EXPECT_EQ(listed_ids(id), (std::vector<std::string>{kCredA, kCredC, "<none>"}));
    // The summary has a fixed set of members: absent ones are written as null, and privateKey and
    // alg are left out.
    EXPECT_EQ(to_compact(list(other)[0]),
              R"({"credentialId":"BBBBBBBBBBBBBBBBBBBBBA","rpId":"example.com","rpName":null,"userName":null,)"
              R"("userDisplayName":null,"name":"site","aaguid":null,"provider":null,"createdAt":null,"lastUsedAt":null})");

    // A passkey row's own id stands in for a login; other ids are not found.
    std::string row_id = vault_core::passkey_record_item_id(other, kCredB);
    EXPECT_EQ(listed_ids(row_id), (std::vector<std::string>{kCredB}));
    // A login without passkeys gives an empty list, while an unknown id is an error.
    EXPECT_EQ(listed_ids(login(Json::object())), std::vector<std::string>{});
    EXPECT_EQ(error_of([&] { list("nope"); }), "item not found");

    // A row sealed under another key is left out and stays.
    with_conn([&](sync::Connection& c) {
        SecretBytes other_key = test_key(9);
        Json record = entry(kCredB);
        // The record names this login, so the row would be listed if it opened; the wrong key is
        // all that keeps it out.
        record["loginId"] = id;
        write_passkey_row(c, kScope, kVaultId, other_key.view(), "inherit", false, "foreign", record);
    });
    EXPECT_EQ(listed_ids(id).size(), 3u);
    EXPECT_FALSE(stored("foreign").deleted);

    // The session still has its key here. An empty vault_meta alone is reported as vault_locked,
    // the same error as for a forgotten key.
    with_conn([](sync::Connection& c) { c.execute("DELETE FROM vault_meta"); });
    EXPECT_EQ(error_of([&] { list(id); }), "vault_locked");
    with_vault_state(state_, [](VaultSession& s) { forget_vault_key(s); });
    EXPECT_EQ(error_of([&] { list(id); }), "vault_locked");
}

TEST_F(PasskeyStore, FlagReadsOnlyOne) {
    // The stored value is compared as text, so "01" and "true" leave the flag off, just as an
    // absent value does.
    for (auto [value, want] : std::vector<std::pair<std::optional<std::string>, bool>>{
             {std::nullopt, false}, {"1", true}, {"0", false}, {"true", false}, {"01", false}, {"", false}}) {
        flag(value);
        EXPECT_EQ(with_conn([](sync::Connection& c) { return get_vault_device_flag(c, kScope); }), want)
            << value.value_or("<absent>");
    }
}

TEST_F(PasskeyStore, DeleteRemovesTheEntryAndLeavesATombstone) {
    // The existing tombstone has a deletedAt that is no date, which shows that a delete carries
    // older tombstones over as they are.
    std::string id = login(Json{{"passkeys", Json::array({entry(kCredA), entry(kCredB)})},
                                {"passkeysDeleted", Json::array({Json{{"credentialId", kCredC}, {"deletedAt", "old"}}})}});
    EXPECT_EQ(remove(id, kCredA), "<no error>");
    EXPECT_EQ(ids(id, "passkeys"), std::vector<std::string>{kCredB});
    EXPECT_EQ(to_compact(opened(id)["passkeysDeleted"]),
              R"([{"credentialId":"CCCCCCCCCCCCCCCCCCCCCA","deletedAt":"old"},)"
              R"({"credentialId":"AAAAAAAAAAAAAAAAAAAAAA","deletedAt":"2023-11-14T22:13:20Z"}])");
    // Deleting again finds no entry and fails before a second tombstone could be added, so the
    // count stays at 2.
    EXPECT_EQ(remove(id, kCredA), "not_found");
    EXPECT_EQ(opened(id)["passkeysDeleted"].size(), 2u);
    EXPECT_EQ(remove(login(Json::object()), kCredA), "not_found");
    // The two errors differ on purpose for callers: "not_found" means the item has no such
    // passkey, "item not found" means there is no such item.
    EXPECT_EQ(remove("missing", kCredA), "item not found");

    // A login without passkeysDeleted gets the array; a clock before 1970 writes the epoch.
    std::string fresh = login(Json{{"passkeys", Json::array({entry(kCredB)})}});
    EXPECT_EQ(remove(fresh, kCredB, 0), "<no error>");
    EXPECT_EQ(to_compact(opened(fresh)["passkeysDeleted"]),
              R"([{"credentialId":"BBBBBBBBBBBBBBBBBBBBBA","deletedAt":"1970-01-01T00:00:00Z"}])");
}

TEST(AddPasskeyTombstone, KeepsAnOlderTombstone) {
    Json data = parse_strict(R"({"passkeysDeleted":[{"credentialId":"a","deletedAt":"old"}]})");
    // The id "a" already has a tombstone, so its time stays "old"; only "b" is appended.
    add_passkey_tombstone(data, "a", "new");
    add_passkey_tombstone(data, "b", "new");
    EXPECT_EQ(to_compact(data), R"({"passkeysDeleted":[{"credentialId":"a","deletedAt":"old"},)"
                                R"({"credentialId":"b","deletedAt":"new"}]})");
    Json empty = Json::object();
    add_passkey_tombstone(empty, "a", "t");
    EXPECT_EQ(to_compact(empty), R"({"passkeysDeleted":[{"credentialId":"a","deletedAt":"t"}]})");
    Json number = 3;
    // Data of an unexpected shape is refused, not replaced, so whatever was stored there is not
    // overwritten.
    EXPECT_EQ(error_of([&] { add_passkey_tombstone(number, "a", "t"); }), "stored item data is not an object");
    Json odd = parse_strict(R"({"passkeysDeleted":{}})");
    EXPECT_EQ(error_of([&] { add_passkey_tombstone(odd, "a", "t"); }), "stored passkeysDeleted is not an array");
}

TEST_F(PasskeyStore, RenameChangesOneEntryInPlace) {
    Json a = entry(kCredA);
    a["updatedAtMs"] = 5;
    // The unknown member x has to survive the rename. Members that exist are changed where they
    // stand, and the missing updatedAt is appended at the end.
    a["x"] = 1;
    std::string id = login(Json{{"passkeys", Json::array({a, entry(kCredB)})}});
    EXPECT_EQ(rename(id, kCredA, "New"), "<no error>");
    Json data = opened(id);
    EXPECT_EQ(to_compact(data["passkeys"][0]),
              R"({"v":1,"credentialId":"AAAAAAAAAAAAAAAAAAAAAA","rpId":"example.com","alg":-7,"privateKey":"c2VjcmV0",)"
              R"("name":"New","updatedAtMs":1700000000999,"x":1,"updatedAt":"2023-11-14T22:13:20Z"})");
    EXPECT_EQ(data["passkeys"][1], entry(kCredB));
    EXPECT_EQ(rename(id, kCredC, "x"), "not_found");
    EXPECT_EQ(rename(id, kCredA, "Old", 0), "<no error>");
    // The clock is written as given, even when it is earlier than the stored time: 1700000000999
    // goes back to 0.
    EXPECT_EQ(opened(id)["passkeys"][0]["updatedAtMs"], 0);

    // Trimming covers Unicode spaces such as U+3000 and line breaks at both ends; the space inside
    // the name stays.
    EXPECT_EQ(checked_passkey_name("  \u3000Work key\n"), "Work key");
    for (std::string bad : {std::string(""), std::string(" \t"), std::string(65, 'x')}) {
        EXPECT_EQ(error_of([&] { checked_passkey_name(bad); }), "name must be 1-64 characters");
    }
    // Of the 128 bytes the first two form one valid character and the other 126 are stray lead
    // bytes, which makes 127 characters, above the limit of 64.
    EXPECT_EQ(error_of([] { checked_passkey_name(std::string(64 * 2, '\xC3').replace(1, 1, "\xA9")); }),
              "name must be 1-64 characters");  // ill-formed bytes count one each
    std::string accents;
    // Each accent takes two bytes, so the name has 128 bytes but 64 characters and just fits: the
    // limit counts characters, not bytes.
    for (int i = 0; i < 64; ++i) accents += "\xC3\xA9";
    EXPECT_EQ(checked_passkey_name(accents), accents);
}

TEST_F(PasskeyStore, SaveKeepsRowHeldPasskeysInTheirRows) {
    flag("1");
    std::string id = login(Json{{"passkeys", Json::array({entry(kCredC)})}, {"note", "n"}});
    std::string row_a = row(id, entry(kCredA));
    std::string row_b = row(id, entry(kCredB));
    clear_outbox();
    std::int64_t login_version = stored(id).version;

    // A rename of a row-held passkey rewrites that row only.
    EXPECT_EQ(rename(id, kCredA, "renamed"), "<no error>");
    // Rows start at version 1, so 2 stands for exactly one rewrite; the untouched row_b stays at
    // 1.
    EXPECT_EQ(stored(row_a).version, 2);
    EXPECT_EQ(stored(row_b).version, 1);
    EXPECT_EQ(stored(id).version, login_version);
    EXPECT_EQ(opened(row_a)["name"], "renamed");
    EXPECT_EQ(queued(), std::vector<std::string>{"upsert " + row_a});

    // A delete tombstones the row (queued: its sealed deletion, then the
    // delete) and keeps the login's tombstone once.
    clear_outbox();
    EXPECT_EQ(remove(id, kCredB), "<no error>");
    EXPECT_TRUE(stored(row_b).deleted);
    // The row's entries come before the login's, since the login is written last.
    EXPECT_EQ(queued(), (std::vector<std::string>{"upsert " + row_b, "delete " + row_b, "upsert " + id}));
    EXPECT_EQ(ids(id, "passkeysDeleted"), std::vector<std::string>{kCredB});
    // The inline kCredC stays in the login although the flag is set: these edits do not move an
    // inline entry that has no row.
    EXPECT_EQ(ids(id, "passkeys"), std::vector<std::string>{kCredC});

    // Through the passkey row's own id: that row is rewritten, none tombstoned.
    EXPECT_EQ(rename(row_a, kCredA, "via row"), "<no error>");
    EXPECT_EQ(opened(row_a)["name"], "via row");
    // The rewritten row must keep its loginId, because that member ties it to the login when
    // passkeys are listed.
    EXPECT_EQ(opened(row_a)["loginId"], id);
    EXPECT_FALSE(stored(row_a).deleted);
    // Deleting through the row's id works like deleting through the login: the row ends up as a
    // tombstone.
    EXPECT_EQ(remove(row_a, kCredA), "<no error>");
    EXPECT_TRUE(stored(row_a).deleted);
}

TEST_F(PasskeyStore, SaveRefusesToLosePasskeysAndWritesNothing) {
    std::string id = login(Json{{"passkeys", Json::array({entry(kCredA), entry(kCredB)})}});
    std::string row_c = row(id, entry(kCredC));
    clear_outbox();
    std::string err = edit([&](VaultSession& s, sync::Connection& c) {
        LoadedItem loaded = load_item_passkeys(c, kScope, kVaultId, key_.view(), id);
        // An entry is taken out without adding a tombstone, unlike in delete_item_passkey, so the
        // save is left with a passkey it cannot account for.
        loaded.data["passkeys"].erase(0);
        PutItem item{id, "password", "login", std::nullopt, std::nullopt, loaded.data};
        save_item_passkeys(s, c, item, "login", false, loaded.own_rows);
    });
    EXPECT_EQ(err, "internal_error");
    // The refusal comes before any lasting write: nothing is queued for the login, and the row
    // keeps version 1.
    EXPECT_EQ(queued(), std::vector<std::string>{});
    EXPECT_EQ(stored(row_c).version, 1);
}

TEST_F(PasskeyStore, InlinePasskeyWithARowEndsInTheRowWithOneMovedTombstone) {
    // The same credential exists twice under different names, once in the login and once as a row.
    Json inline_a = entry(kCredA, "inline");
    std::string id = login(Json{{"passkeys", Json::array({inline_a, Json{{"name", "keyless"}}})}});
    std::string row_a = row(id, entry(kCredA, "row"));
    EXPECT_EQ(rename(id, kCredA, "both"), "<no error>");
    Json data = opened(id);
    // The test does not set the flag itself. The existing row is enough for the save to drop the
    // inline copy, while the keyless entry, which cannot have a row, stays.
    EXPECT_EQ(ids(id, "passkeys"), std::vector<std::string>{"<none>"});
    ASSERT_EQ(data["passkeysDeleted"].size(), 1u);
    EXPECT_EQ(data["passkeysDeleted"][0]["moved"], true);
    EXPECT_EQ(opened(row_a)["name"], "both");
    EXPECT_EQ(rename(id, kCredA, "again"), "<no error>");
    // The second rename finds the passkey in its row only, so it adds no further tombstone.
    EXPECT_EQ(opened(id)["passkeysDeleted"].size(), 1u);
}

TEST_F(PasskeyStore, AFailedLoginWriteTakesTheRowTombstoneBack) {
    // A login just under the size limit: the delete's tombstone pushes it over.
    std::string id = login(Json{{"pad", std::string(65'500, 'p')}});
    std::string row_a = row(id, entry(kCredA));
    clear_outbox();
    // The new tombstone object alone takes 76 characters of JSON. The login is written after its
    // row, so by the time the size check fails the row's deletion has to be undone.
    EXPECT_EQ(remove(id, kCredA), "item_too_large");
    EXPECT_FALSE(stored(row_a).deleted);
    // The outbox entries of the row's deletion are gone too; otherwise the service would be told
    // of a delete that did not happen.
    EXPECT_EQ(queued(), std::vector<std::string>{});
    EXPECT_EQ(listed_ids(id), std::vector<std::string>{kCredA});
}

class PasskeyStoreNoKeyBlock : public PasskeyDbTest {
protected:
    PasskeyStoreNoKeyBlock() : PasskeyDbTest(false) {}
};

TEST_F(PasskeyStoreNoKeyBlock, RowsOfLoginsThatDoNotSyncAreNotQueued) {
    flag("1");
    std::string id = login(Json::object());
    std::string row_a = row(id, entry(kCredA));
    EXPECT_EQ(error_of([&] {
                  // This entry point takes the database itself and not an open connection, so
                  // with_conn is not wrapped around it.
                  with_vault_state(state_, [&](VaultSession& s) { with_sync_db_passkey_rename(s, db_, id, kCredA, "n"); });
              }),
              "<no error>");
    EXPECT_EQ(stored(row_a).version, 2);
    // The outbox was not cleared after the setup, so the empty list covers the creation of login
    // and row as well as the rename.
    EXPECT_EQ(queued(), std::vector<std::string>{});
}

class PasskeyImport : public PasskeyStore {
protected:
    PasskeyImportReport import(std::string_view id, std::vector<Json> credentials) {
        // The report leaves the lambda through this optional. If the import fails, the helper
        // records a test failure and returns an empty report, so the test can go on.
        std::optional<PasskeyImportReport> out;
        std::string err = edit([&](VaultSession& s, sync::Connection& c) {
            out = import_passkeys_into_item(s, c, id, credentials, counting_random(), 1'700'000'000'000);
        });
        EXPECT_EQ(err, "<no error>");
        return out.value_or(PasskeyImportReport{});
    }
    static RandomSource counting_random() {
        // The counter is shared because copies of a RandomSource must continue one sequence. It
        // rises before each fill, so the first fill is 1, 2, 3 and the second 2, 3, 4, which keeps
        // results repeatable yet different per call.
        auto n = std::make_shared<int>(0);
        return [n](std::span<std::byte> out) {
            ++*n;
            for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::byte>(i + *n);
        };
    }
    // An importable entry (python3-cryptography's PKCS#8 P-256 key).
    static Json credential(std::string cid) {
        // The entry has no publicKey member; the import adds one to the stored passkey.
        return Json{{"credentialId", std::move(cid)},
                    {"rpId", "example.com"},
                    {"userHandle", "dXNlcg"},
                    {"keyValue",
                     "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgHy49TFtqeYgfLj1MW2p5iB8uPUxbanmIHy49TFtqeYihRANCAAS9"
                     "fHO4iy6bTO2mICKy2ovhMZOltW7cJuffeELiTNC16wYFrae9qDrGorgNfjFAQPpH_xa4O6yFztsBRFG7fOca"}};
    }
    static std::string text(const PasskeyImportReport& r) { return to_compact(to_json(r)); }
};

TEST_F(PasskeyImport, CountsDuplicatesAndRefusals) {
    // A tombstone for kCredB makes it count as a duplicate later, so an import does not bring back
    // a deleted passkey.
    std::string id = login(Json{{"passkeysDeleted", Json::array({Json{{"credentialId", kCredB}}})}});
    clear_outbox();
    EXPECT_EQ(text(import(id, {})), R"({"imported":0,"skipped":0,"reasons":{}})");
    EXPECT_EQ(queued(), std::vector<std::string>{});

    // Four inputs give one import and three skips: the number is malformed, the second kCredA
    // repeats one from the same batch, and kCredB has a tombstone.
    auto report = import(id, {credential(kCredA), Json(1), credential(kCredA), credential(kCredB)});
    EXPECT_EQ(text(report), R"({"imported":1,"skipped":3,"reasons":{"duplicate":2,"malformed":1}})");
    EXPECT_EQ(ids(id, "passkeys"), std::vector<std::string>{kCredA});
    // Base64 without padding turns 91 bytes, or 728 bits, into 122 characters of six bits each.
    EXPECT_EQ(opened(id)["passkeys"][0]["publicKey"].get<std::string>().size(), 122u);  // 91 bytes
    EXPECT_EQ(text(import(id, {credential(kCredA)})), R"({"imported":0,"skipped":1,"reasons":{"duplicate":1}})");
    // The entry lacks an id and a key as well, yet the reason is its algorithm, so the key type is
    // judged before the missing members.
    EXPECT_EQ(import(id, {Json{{"keyType", "rsa"}}}).reasons.begin()->first, "unsupported_algorithm");
}

TEST_F(PasskeyImport, StoredShapesAndTheServerFlag) {
    // With the flag set, an imported passkey becomes a row of its own.
    flag("1");
    std::string id = login(Json::object());
    EXPECT_EQ(import(id, {credential(kCredC)}).imported, 1u);
    // Nothing is left inline; the listing below finds the passkey through its row.
    EXPECT_EQ(ids(id, "passkeys"), std::vector<std::string>{});
    std::string row_c = vault_core::passkey_record_item_id(id, kCredC);
    EXPECT_EQ(opened(row_c)["loginId"], id);
    EXPECT_EQ(stored(row_c).sync_mode, "inherit");
    EXPECT_EQ(listed_ids(id), std::vector<std::string>{kCredC});

    // An invalid stored record blocks the save.
    std::string bad = login(Json{{"passkeys", Json::array({Json{{"v", 1}, {"credentialId", "short"}}})}});
    std::string err = edit([&](VaultSession& s, sync::Connection& c) {
        // The new credential is valid by itself. The record already stored, marked v: 1 with too
        // short an id, makes the save fail, so one bad entry blocks additions to that login. The
        // call goes through edit because the import helper expects success.
        import_passkeys_into_item(s, c, bad, {credential(kCredA)}, counting_random(), 0);
    });
    EXPECT_EQ(err, "invalid passkey record");
}

}  // namespace
}  // namespace zolvet::vault::test
