/*
 * Checks how two copies of a vault item are joined into one. Plain fields follow the times passed
 * in for the two items, while passkeys are matched by credentialId and judged by their own times,
 * with deletions and move markers taken from both sides. The helpers give entries a tag naming the
 * copy they came from, so a test can tell which one won.
 */
#include "vault/crypto/merge.h"

#include <gtest/gtest.h>

#include "vault/crypto/chain_fixture.h"

namespace zolvet::vault_core {
namespace {
using testing::error_text;

Json pk(const std::string& id, std::int64_t updated, std::int64_t used, const std::string& tag) {
    return Json{{"credentialId", id}, {"updatedAtMs", updated}, {"lastUsedAtMs", used}, {"tag", tag}};
}
// For a real deletion the moved key is left out, not set to false; the comparisons of whole
// entries below rely on that.
Json tomb(const std::string& id, const std::string& at, bool moved = false) {
    Json t = {{"credentialId", id}, {"deletedAt", at}};
    if (moved) t["moved"] = true;
    return t;
}

std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
    return out;
}

TEST(PasskeyTime, ReadsUpdatedAtMsThenCreatedAt) {
    struct Case {
        Json entry;
        std::int64_t want;
    };
    // An integer updatedAtMs that fits int64 wins. A fraction, 1e3 (read as a float) or 2^64-1
    // does not count, and createdAt is tried next, which needs the T, whole seconds and the Z.
    // February 2024 has 29 days, so noon on the 30th gives the same 1709294400000 as noon on 1
    // March.
    for (const Case& c : std::vector<Case>{
             {Json{{"updatedAtMs", 5}, {"createdAt", "2024-01-01T00:00:00Z"}}, 5},
             {Json{{"createdAt", "1970-01-01T00:00:00Z"}}, 0},
             {Json{{"createdAt", "2024-02-30T12:00:00Z"}}, 1709294400000},  // rolls over to 1 March
             {Json{{"createdAt", "1969-12-31T23:59:59Z"}}, -1000},
             {Json{{"updatedAtMs", 1.5}, {"createdAt", "2024-03-01T12:00:00Z"}}, 1709294400000},
             {parse_strict(R"({"updatedAtMs":1e3})"), kNoPasskeyTime},
             {parse_strict(R"({"updatedAtMs":18446744073709551615})"), kNoPasskeyTime},
             {Json{{"createdAt", "2024-03-01 12:00:00Z"}}, kNoPasskeyTime},
             {Json{{"createdAt", "2024-03-01T12:00:00.000Z"}}, kNoPasskeyTime},
             {Json("x"), kNoPasskeyTime},
         }) {
        EXPECT_EQ(passkey_timestamp(c.entry), c.want) << c.entry.dump();
    }
}

TEST(PasskeyEntryMerge, LaterUpdateWinsWithLaterUse) {
    Json older = pk("c", 1, 90, "older");
    older["lastUsedAt"] = "at-90";
    Json newer = pk("c", 2, 10, "newer");
    newer["lastUsedAt"] = "at-10";
    // The entry updated at 2 supplies the fields, but 90 is later than 10, so the last use comes
    // from the older one, number and text together.
    Json m = merge_passkey_entry(older, newer);
    EXPECT_EQ(m["tag"], "newer");
    EXPECT_EQ(m["lastUsedAtMs"], 90);
    EXPECT_EQ(m["lastUsedAt"], "at-90");
    // On equal times the first argument wins. If one side is not an object, the other is taken,
    // whichever place it has.
    EXPECT_EQ(merge_passkey_entry(pk("c", 3, 1, "first"), pk("c", 3, 2, "second"))["tag"], "first");
    EXPECT_EQ(merge_passkey_entry(Json("s"), pk("c", 3, 2, "obj"))["tag"], "obj");
    EXPECT_EQ(merge_passkey_entry(pk("c", 3, 2, "obj"), Json("s"))["tag"], "obj");
}

TEST(ItemMerge, TopLevelFields) {
    Json a = {{"title", "A"}, {"onlyA", 1}, {"shared", Json{{"x", 1}}}};
    Json b = {{"shared", nullptr}, {"title", "B"}, {"onlyB", 2}};
    // The numbers are the times of a and b. With 20 against 10, b's keys come first in b's order
    // and a's leftover onlyA is appended; on a tie a wins.
    Json newer_b = merge_item_data(a, b, 10, 20);
    EXPECT_EQ(keys_of(newer_b), (std::vector<std::string>{"shared", "title", "onlyB", "onlyA"}));
    EXPECT_TRUE(newer_b["shared"].is_null());  // the newer value wins whole, even null
    EXPECT_EQ(newer_b["title"], "B");
    Json tie = merge_item_data(a, b, 20, 20);
    EXPECT_EQ(tie["title"], "A");
    EXPECT_EQ(tie["shared"], (Json{{"x", 1}}));
    EXPECT_FALSE(tie.contains("passkeys"));
    EXPECT_FALSE(tie.contains("passkeysDeleted"));
    EXPECT_EQ(a["title"], "A");  // inputs untouched
}

TEST(ItemMerge, PasskeysAndTombstones) {
    Json a = {{"passkeys", Json::array({pk("b", 5, 1, "a-b"), pk("keep", 1, 1, "a-keep"), pk("x", 1, 1, "a-x")})},
              {"name", "login"},
              {"passkeysDeleted", Json::array({tomb("x", "2026-02-01T00:00:00Z", true), tomb("d", "2026-03-01T00:00:00Z")})}};
    Json b = {{"passkeysDeleted", Json::array({tomb("x", "2026-04-01T00:00:00Z"), tomb("d", "2026-01-01T00:00:00Z"),
                                               tomb("a", "2026-01-01T00:00:00Z", true)})},
              {"passkeys", Json::array({pk("b", 4, 99, "b-b"), pk("a", 1, 1, "b-a"), pk("new", 1, 1, "b-new")})}};
    // Here b is the newer item, yet passkey b comes from a because 5 beats 4, with the later use
    // of 99 from the other copy. Entries x and a drop out because a deletion or marker names them,
    // so three of five ids remain, sorted.
    Json m = merge_item_data(a, b, 1, 2);
    EXPECT_EQ(keys_of(m), (std::vector<std::string>{"name", "passkeys", "passkeysDeleted"}));
    const Json& keys = m["passkeys"];
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[0]["tag"], "a-b");  // later update of the two
    EXPECT_EQ(keys[0]["lastUsedAtMs"], 99);
    EXPECT_EQ(keys[1]["tag"], "a-keep");
    EXPECT_EQ(keys[2]["tag"], "b-new");
    const Json& tombs = m["passkeysDeleted"];
    ASSERT_EQ(tombs.size(), 3u);
    EXPECT_EQ(tombs[0], tomb("a", "2026-01-01T00:00:00Z", true));
    EXPECT_EQ(tombs[1], tomb("d", "2026-01-01T00:00:00Z"));  // the earlier deletion
    EXPECT_EQ(tombs[2], tomb("x", "2026-04-01T00:00:00Z"));  // a deletion beats a move marker
}

TEST(ItemMerge, EntriesWithoutIdsAndListPresence) {
    Json a = {{"passkeys", Json::array({Json{{"n", 2}}, Json{{"n", 1}}})}, {"passkeysDeleted", Json::array()}};
    Json b = {{"passkeys", Json::array({Json{{"n", 1}}, Json{{"credentialId", ""}}})}, {"passkeysDeleted", nullptr}};
    // Entries without an id, or with an empty one, are compared as whole values: the one with n 1
    // stands in both lists and comes out once. An empty deletion list on one side outlasts a null
    // on the other.
    Json m = merge_item_data(a, b, 0, 0);
    EXPECT_EQ(m["passkeys"], Json::array({Json{{"credentialId", ""}}, Json{{"n", 1}}, Json{{"n", 2}}}));
    EXPECT_EQ(m["passkeysDeleted"], Json::array());
    EXPECT_FALSE(merge_item_data(Json{{"passkeys", nullptr}}, Json::object(), 0, 0).contains("passkeys"));
}

TEST(ItemMerge, Refusals) {
    Json twice = {{"passkeys", Json::array({pk("c", 1, 1, "1"), pk("c", 2, 1, "2")})}};
    // Two entries share the id c, and merging them with an empty item is refused. With two further
    // ids on the other side the same list is accepted: four entries under three ids give three.
    EXPECT_EQ(error_text([&] { merge_item_data(twice, Json::object(), 0, 0); }), "internal_error");
    Json two_others = {{"passkeys", Json::array({pk("d", 1, 1, "d"), pk("e", 1, 1, "e")})}};
    EXPECT_EQ(merge_item_data(twice, two_others, 0, 0)["passkeys"].size(), 3u);

    EXPECT_EQ(error_text([] { merge_item_data(Json::array(), Json::object(), 0, 0); }),
              "vault merge: item data is not an object");
    EXPECT_EQ(error_text([] { merge_item_data(Json::object(), Json{{"passkeysDeleted", "x"}}, 0, 0); }),
              "vault merge: passkeysDeleted is not an array");
    EXPECT_EQ(error_text([] { merge_item_data(Json{{"passkeys", Json::object()}}, Json::object(), 0, 0); }),
              "vault merge: passkeys is not an array");
}

TEST(ItemMerge, PasskeyRecordsMergeByThePasskeyRule) {
    Json a = {{"credentialId", "c"}, {"rpId", "r"}, {"loginId", "L"}, {"updatedAtMs", 1}};
    Json b = {{"credentialId", "c"}, {"rpId", "r"}, {"loginId", "L"}, {"updatedAtMs", 2}};
    // The row times 99 and 0 favour a, so getting b's 2 shows that the records' own updatedAtMs
    // decided.
    EXPECT_EQ(merge_item_with_passkeys("passkey", a, b, 99, 0)["updatedAtMs"], 2);  // times of the rows unused
    EXPECT_EQ(merge_item_with_passkeys("password", a, b, 99, 0)["updatedAtMs"], 1);
    EXPECT_EQ(error_text([&] { merge_item_with_passkeys("passkey", a, Json::object(), 0, 0); }),
              "passkey_record_invalid");
}

}  // namespace
}  // namespace zolvet::vault_core
