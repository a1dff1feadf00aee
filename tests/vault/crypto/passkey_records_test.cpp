/*
 * Checks the move of passkeys out of a login item into records of their own, and the way back.
 * collect_passkey_records takes the keyed passkeys from a login, returns them under derived ids
 * and leaves move markers behind; merge_passkeys_into_login rebuilds the login from records and
 * clears the markers whose record is present. A deletion entry outranks both directions, so a
 * deleted passkey neither becomes a record nor returns.
 */
#include "vault/crypto/passkey_records.h"

#include <gtest/gtest.h>

#include <regex>

#include "vault/crypto/chain_fixture.h"

namespace zolvet::vault_core {
namespace {
using testing::chain_vectors;
using testing::error_text;

// A zero leaves the time field out, so passkey("a") is an entry without times, not one dated 0.
Json passkey(const std::string& id, std::int64_t updated = 0, std::int64_t used = 0) {
    Json p = {{"v", 1}, {"credentialId", id}, {"rpId", "site.example"}, {"alg", -7}};
    if (updated) p["updatedAtMs"] = updated;
    if (used) p["lastUsedAtMs"] = used;
    return p;
}

Json ids_of(const Json& list) {
    Json out = Json::array();
    // The contains test is needed because reading a missing key from a const Json with [] is
    // undefined.
    for (const Json& e : list) out.push_back(e.contains("credentialId") ? e["credentialId"] : Json("<none>"));
    return out;
}

TEST(PasskeyRecordId, MatchesPythonAndIsAVersion8Uuid) {
    for (const Json& c : chain_vectors()["passkeyRecordId"]) {
        EXPECT_EQ(passkey_record_item_id(c["loginId"].get<std::string>(), c["credentialId"].get<std::string>()),
                  c["id"].get<std::string>());
    }
    std::string id = passkey_record_item_id("login", "cred");
    // The third group starts with 8 for the version, the fourth with 8, 9, a or b for the variant.
    // The same two strings give the same id again, so a repeated move leads to the same record.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-8[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(id, passkey_record_item_id("login", "cred"));
    EXPECT_NE(id, passkey_record_item_id("login2", "cred"));
}

TEST(PasskeyRecords, Validation) {
    Json ok = passkey("c1");
    ok["loginId"] = "L";
    EXPECT_NO_THROW(validate_passkey_record(ok));
    EXPECT_EQ(passkey_record_login_id(ok), "L");
    for (const char* key : {"loginId", "credentialId", "rpId"}) {
        Json bad = ok;
        // bad goes through two states, the key present but empty and then gone, and both are
        // refused alike.
        bad[key] = "";
        EXPECT_EQ(error_text([&] { validate_passkey_record(bad); }), "passkey_record_invalid") << key;
        bad.erase(key);
        EXPECT_EQ(error_text([&] { validate_passkey_record(bad); }), "passkey_record_invalid") << key;
    }
    EXPECT_EQ(error_text([] { validate_passkey_record(Json::array()); }), "passkey_record_invalid");
    EXPECT_FALSE(passkey_record_login_id(Json{{"loginId", 5}}));
}

TEST(PasskeyRecords, CollectMovesPasskeysAndLeavesMarkers) {
    Json login = {{"name", "L"},
                  {"passkeys", Json::array({passkey("b", 10, 50), Json{{"credentialId", ""}, {"note", "unkeyed"}},
                                            passkey("a"), passkey("gone"), passkey("b", 20, 5)})},
                  {"passkeysDeleted", Json::array({Json{{"credentialId", "gone"}, {"deletedAt", "2026-01-01T00:00:00Z"}}})}};
    // Five entries give two records. The two copies of b become one, in the place of the first;
    // gone is stopped by its deletion entry; the entry with an empty id cannot be keyed and stays
    // in the login.
    auto moved = collect_passkey_records("L1", login, "2026-05-05T05:05:05Z");
    ASSERT_TRUE(moved);
    ASSERT_EQ(moved->records.size(), 2u);
    EXPECT_EQ(moved->records[0].first, passkey_record_item_id("L1", "b"));
    EXPECT_EQ(moved->records[0].second["updatedAtMs"], 20);   // the later copy wins
    EXPECT_EQ(moved->records[0].second["lastUsedAtMs"], 50);  // with the later last use
    EXPECT_EQ(moved->records[0].second["loginId"], "L1");
    EXPECT_EQ(moved->records[1].second["credentialId"], "a");
    EXPECT_EQ(moved->login["passkeys"], Json::array({Json{{"credentialId", ""}, {"note", "unkeyed"}}}));
    const Json& tombs = moved->login["passkeysDeleted"];
    ASSERT_EQ(tombs.size(), 3u);
    // Index 0 holds the deletion that was already there. The marker for b follows it, dated with
    // the time passed in.
    EXPECT_EQ(tombs[1], (Json{{"credentialId", "b"}, {"deletedAt", "2026-05-05T05:05:05Z"}, {"moved", true}}));
    EXPECT_EQ(login["passkeys"].size(), 5u);  // input untouched

    // Rebuilding from the records gives both back, sorted, and drops the move markers.
    std::vector<Json> records;
    for (auto& [id, data] : moved->records) records.push_back(data);
    Json rebuilt = merge_passkeys_into_login("L1", moved->login, records);
    // The entry with the empty id goes last, although an empty text would sort first.
    EXPECT_EQ(ids_of(rebuilt["passkeys"]), Json::array({"a", "b", ""}));
    EXPECT_EQ(rebuilt["passkeys"][0]["loginId"], "L1");
    EXPECT_EQ(ids_of(rebuilt["passkeysDeleted"]), Json::array({"gone"}));
}

TEST(PasskeyRecords, CollectEdgeCases) {
    EXPECT_FALSE(collect_passkey_records("L", Json{{"passkeys", nullptr}}, "t"));
    EXPECT_FALSE(collect_passkey_records("L", Json::object(), "t"));
    // A move marker already names x, so there is nothing left to move and the result is empty, as
    // for a null or missing list.
    Json covered = {{"passkeys", Json::array({passkey("x")})},
                    {"passkeysDeleted", Json::array({Json{{"credentialId", "x"}, {"moved", true}}})}};
    EXPECT_FALSE(collect_passkey_records("L", covered, "t"));
    EXPECT_EQ(error_text([] { collect_passkey_records("", Json::object(), "t"); }), "passkey_record_invalid");
    EXPECT_EQ(error_text([] { collect_passkey_records("L", Json::array(), "t"); }), "passkey_record_invalid");
    EXPECT_EQ(error_text([] { collect_passkey_records("L", Json{{"passkeys", "x"}}, "t"); }),
              "vault passkeys: passkeys is not an array");
    EXPECT_EQ(error_text([] { collect_passkey_records("L", Json{{"passkeysDeleted", 1}}, "t"); }),
              "vault passkeys: passkeysDeleted is not an array");
}

TEST(PasskeyRecords, MergeIntoLoginHonoursTombstones) {
    auto record = [](const std::string& id, const std::string& login, std::int64_t updated = 0) {
        Json r = passkey(id, updated);
        r["loginId"] = login;
        return r;
    };
    Json login = {{"passkeys", Json::array({passkey("m"), passkey("z", 5), passkey("inline")})},
                  {"passkeysDeleted", Json::array({Json{{"credentialId", "del"}, {"deletedAt", "t"}},
                                                   Json{{"credentialId", "m"}, {"moved", true}},
                                                   Json{{"credentialId", "missing"}, {"moved", true}}})}};
    // Two of the four records are used: z at 9 beats the inline 5, and m replaces the inline copy
    // that its marker hides. del falls to its deletion, and other belongs to L2. The passkey named
    // inline has neither marker nor record and is kept.
    std::vector<Json> records = {record("z", "L", 9), record("del", "L"), record("other", "L2"), record("m", "L")};
    Json out = merge_passkeys_into_login("L", login, records);
    EXPECT_EQ(ids_of(out["passkeys"]), Json::array({"inline", "m", "z"}));
    EXPECT_EQ(out["passkeys"][2]["updatedAtMs"], 9);  // record newer than the inline copy
    EXPECT_TRUE(out["passkeys"][1].contains("loginId"));  // the record, not the hidden inline copy
    // The deletion stays; the marker whose record came back goes; the one whose record is missing stays.
    EXPECT_EQ(ids_of(out["passkeysDeleted"]), Json::array({"del", "missing"}));

    // Without a deletion list in the input, the key is not added as an empty one.
    EXPECT_FALSE(merge_passkeys_into_login("L", Json::object(), {}).contains("passkeysDeleted"));
    EXPECT_EQ(error_text([] { merge_passkeys_into_login("L", Json::array(), {}); }), "passkey_record_invalid");
    EXPECT_EQ(error_text([] { merge_passkeys_into_login("L", Json{{"passkeysDeleted", "x"}}, {}); }),
              "vault passkeys: passkeysDeleted is not an array");
}

TEST(PasskeyRecords, MergeTwoCopies) {
    Json a = passkey("c", 100, 7);
    a["loginId"] = "L";
    a["lastUsedAt"] = "early";
    Json b = passkey("c", 100, 9);
    b["loginId"] = "L2";
    // The records share a credentialId but name different logins, which is allowed. The last use
    // is 9 because it is larger than 7, even though a wins the other fields.
    Json merged = merge_passkey_record(a, b);
    EXPECT_EQ(merged["loginId"], "L");       // equal times: the first wins
    EXPECT_EQ(merged["lastUsedAtMs"], 9);    // the larger last use
    EXPECT_EQ(merged["lastUsedAt"], "early");  // the loser had none, so the winner's stays
    Json other = b;
    other["credentialId"] = "d";
    EXPECT_EQ(error_text([&] { merge_passkey_record(a, other); }), "passkey_record_invalid");
    // The second record has the right credentialId but no loginId, so it is refused as invalid.
    EXPECT_EQ(error_text([&] { merge_passkey_record(a, passkey("c")); }), "passkey_record_invalid");
}

}  // namespace
}  // namespace zolvet::vault_core
