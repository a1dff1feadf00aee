/*
 * Tests the chat message cache on a real database file: reconciling a page with the stored rows,
 * the cap, expiry, loading, deletion and error texts. Each test gets a new database from the
 * fixture. seed() writes rows straight into the table, reconcile() calls the tested function, and
 * rows() reads the table back without the load function, so rows that a load would purge or skip
 * still show. Table-driven tests run their cases on one connection and empty the table between
 * cases that store rows. The current time handed to the tested functions is the constant kNow.
 */
#include "sync/account/chat_cache.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sqlcipher/sqlite3.h>

#include "sync/db/boot.h"
#include "support/test_support.h"

namespace zolvet::sync {
namespace {

using zolvet::test::error_of;
using zolvet::test::TempDir;

// A fixed current time lets the tests set an expiry exactly at, just before and just after it.
constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::string_view kAccount = "u1";
constexpr std::string_view kChannel = "c1";

CachedMessageIn message(std::string uid, std::optional<std::int64_t> seq, std::optional<std::int64_t> expires = {}) {
    // Built before the return statement, because uid is moved from there and would no longer hold
    // its text.
    Json data = {{"uid", uid}, {"text", "hello " + uid}};
    return CachedMessageIn{std::move(uid), std::nullopt, seq, std::move(data), expires};
}

// A real account database file, opened the way the program opens it.
class ChatCache : public ::testing::Test {
public:  // the case tables below call into the fixture
    void SetUp() override { conn = open_sync_connection(dir.path() / "zolvet.db"); }

    void reconcile(const std::vector<CachedMessageIn>& page, std::optional<std::int64_t> tip = {},
                   const std::vector<std::string>& exempt = {}, std::string_view channel = kChannel,
                   std::string_view account = kAccount) {
        reconcile_cached_messages(conn, account, channel, page, kNow, tip, exempt);
    }
    // Writes a row directly, as an earlier reconcile would have left it.
    void seed(std::string_view uid, std::int64_t seq, std::optional<std::int64_t> expires = {},
              std::string_view channel = kChannel, std::string_view account = kAccount) {
        // The doubled braces are fmt's escape for single ones, so uid x11 is stored as
        // {"uid":"x11"}. cached_at is 0, unlike the kNow that a reconcile writes.
        conn.execute(
            "INSERT INTO chat_message_cache (account_id, channel_id, uid, id, server_seq, data, expires_at, cached_at) "
            "VALUES (?1, ?2, ?3, NULL, ?4, ?5, ?6, 0)",
            account, channel, uid, seq, fmt::format(R"({{"uid":"{}"}})", uid), expires);
    }
    // "uid@seq" of the channel's rows, by sequence number.
    std::vector<std::string> rows(std::string_view channel = kChannel, std::string_view account = kAccount) {
        std::vector<std::string> out;
        // Ordering by uid after server_seq gives rows with equal sequence numbers a fixed order,
        // so the lists can be compared directly.
        Statement st = conn.prepare(
            "SELECT uid, server_seq FROM chat_message_cache WHERE account_id = ?1 AND channel_id = ?2 "
            "ORDER BY server_seq, uid");
        st.bind_all(account, channel);
        while (st.step()) out.push_back(fmt::format("{}@{}", st.column_text(0), st.column_int64(1)));
        return out;
    }
    std::int64_t total() { return conn.query_one<std::int64_t>("SELECT COUNT(*) FROM chat_message_cache"); }

    // Declared before conn, so the connection is closed before the folder with the database file
    // is removed.
    TempDir dir;
    Connection conn;
};

// The span a page proves complete, and what it deletes inside it. Every case
// starts from the same cached rows.
TEST_F(ChatCache, SpanDeletionFollowsPageTipAndExemptUids) {
    struct Case {
        const char* name;
        std::vector<CachedMessageIn> page;
        std::optional<std::int64_t> tip;
        std::vector<std::string> exempt;
        std::vector<std::string> expected;
    };
    // The span runs from the page's lowest sequence number to its highest, or to the tip if that
    // is higher; stored rows inside it that are neither in the page nor exempt go. Page 10 and 12
    // alone spans 10 to 12 and removes x11. Tip 15 widens this to 10 to 15, so b13 and c14 go too,
    // while tip 8 changes nothing. An empty page spans from 0 to the tip: tip 40 removes z0 but
    // leaves d41, and tip 0 removes just z0.
    const std::vector<Case> cases = {
        {"page without tip spans only itself",
         {message("p10", 10), message("p12", 12)}, std::nullopt, {},
         {"z0@0", "a9@9", "p10@10", "p12@12", "b13@13", "c14@14", "d41@41"}},
        {"tip above the page widens the span",
         {message("p10", 10), message("p12", 12)}, 15, {},
         {"z0@0", "a9@9", "p10@10", "p12@12", "d41@41"}},
        {"tip below the page changes nothing",
         {message("p10", 10), message("p12", 12)}, 8, {},
         {"z0@0", "a9@9", "p10@10", "p12@12", "b13@13", "c14@14", "d41@41"}},
        {"empty page without tip deletes nothing",
         {}, std::nullopt, {},
         {"z0@0", "a9@9", "x11@11", "b13@13", "c14@14", "d41@41"}},
        {"empty page with tip deletes up to the tip, except exempt uids",
         {}, 40, {"b13"},
         {"b13@13", "d41@41"}},
        {"reachesTip without knownTip is tip 0",
         {}, 0, {},
         {"a9@9", "x11@11", "b13@13", "c14@14", "d41@41"}},
        {"tip 0 with a positive page spans only the page",
         {message("p10", 10), message("p12", 12)}, 0, {},
         {"z0@0", "a9@9", "p10@10", "p12@12", "b13@13", "c14@14", "d41@41"}},
        {"exempt uid inside the span survives, and one also in the page counts once",
         {message("p10", 10), message("p12", 12)}, 15, {"x11", "p10", "c14"},
         {"z0@0", "a9@9", "p10@10", "x11@11", "p12@12", "c14@14", "d41@41"}},
        // An unconfirmed message is not stored and does not speak for its uid.
        {"message without serverSeq keeps nothing",
         {message("p10", 10), message("x11", std::nullopt), message("p12", 12)}, std::nullopt, {},
         {"z0@0", "a9@9", "p10@10", "p12@12", "b13@13", "c14@14", "d41@41"}},
        {"a live message spans exactly its own sequence number",
         {message("y11", 11)}, std::nullopt, {},
         {"z0@0", "a9@9", "y11@11", "b13@13", "c14@14", "d41@41"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        conn.execute("DELETE FROM chat_message_cache");
        for (auto [uid, seq] : std::vector<std::pair<const char*, int>>{
                 {"z0", 0}, {"a9", 9}, {"x11", 11}, {"b13", 13}, {"c14", 14}, {"d41", 41}}) {
            seed(uid, seq);
        }
        // The same uid and sequence number in another channel must survive each case, which shows
        // that the span is bound to its channel.
        seed("x11", 11, std::nullopt, "other-channel");
        reconcile(c.page, c.tip, c.exempt);
        EXPECT_EQ(rows(), c.expected);
        EXPECT_EQ(rows("other-channel"), std::vector<std::string>{"x11@11"});
    }
}

TEST_F(ChatCache, UpsertReplacesTheStoredMessageAndTheLaterDuplicateWins) {
    reconcile({CachedMessageIn{"m1", 7, 5, Json{{"v", 1}}, std::nullopt}});
    CachedMessageIn first{"m1", 8, 6, Json{{"v", 2}}, std::nullopt};
    CachedMessageIn second{"m1", 9, 7, Json::parse(R"({"z":3,"a":[1.5,"é"]})"), kNow + 1000};
    // The stored m1 has sequence number 5, outside this page's span of 6 to 7. It is therefore
    // replaced through its uid and not removed by the span deletion.
    reconcile({first, second});

    Statement st = conn.prepare("SELECT id, server_seq, data, expires_at, cached_at FROM chat_message_cache");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.column_int64(0), 9);
    EXPECT_EQ(st.column_int64(1), 7);
    EXPECT_EQ(st.column_text(2), R"({"z":3,"a":[1.5,"é"]})");  // compact, keys as received
    EXPECT_EQ(st.column_int64(3), kNow + 1000);
    EXPECT_EQ(st.column_int64(4), kNow);
    // No second row: the stored m1 and both entries of the page ended up as one.
    EXPECT_FALSE(st.step());
}

TEST_F(ChatCache, CapKeepsTheNewest500OfTheChannelOnly) {
    // These rows have the lowest sequence numbers in the table, so they would be among the first
    // to go if the cap counted beyond one channel of one account.
    for (int i = 1; i <= 3; ++i) {
        seed(fmt::format("o{}", i), i, std::nullopt, "other-channel");
        seed(fmt::format("a{}", i), i, std::nullopt, kChannel, "other-account");
    }
    std::vector<CachedMessageIn> page;
    for (int seq = 1; seq <= 600; ++seq) page.push_back(message(fmt::format("m{}", seq), seq));
    reconcile(page);

    std::vector<std::string> kept = rows();
    ASSERT_EQ(kept.size(), 500u);
    // 600 messages are 100 over the cap, so m1 to m100 are gone.
    EXPECT_EQ(kept.front(), "m101@101");
    EXPECT_EQ(kept.back(), "m600@600");
    EXPECT_EQ(rows("other-channel").size(), 3u);
    EXPECT_EQ(rows(kChannel, "other-account").size(), 3u);

    // One more brings the channel to 501: the oldest goes.
    reconcile({message("m601", 601)});
    kept = rows();
    ASSERT_EQ(kept.size(), 500u);
    EXPECT_EQ(kept.front(), "m102@102");

    // A load never answers more than the cap: the newest, oldest first.
    std::vector<Json> loaded = load_cached_messages(conn, kAccount, kChannel, 10'000, kNow);
    // The limit of 10'000 is cut to 500, which gives m102 to m601. With limit 2 below, the newest
    // two are chosen first and then returned in ascending order.
    ASSERT_EQ(loaded.size(), 500u);
    EXPECT_EQ(loaded.front()["uid"], "m102");
    EXPECT_EQ(loaded.back()["uid"], "m601");
    std::vector<Json> newest = load_cached_messages(conn, kAccount, kChannel, 2, kNow);
    ASSERT_EQ(newest.size(), 2u);
    EXPECT_EQ(newest[0]["uid"], "m600");
    EXPECT_EQ(newest[1]["uid"], "m601");
}

// Expired rows go at every load, reconcile and sweep, across all channels
// and accounts; a row whose expiry is exactly now is expired.
TEST_F(ChatCache, ExpiredRowsGoAtEveryLoadReconcileAndSweep) {
    struct Case {
        const char* name;
        std::function<void(ChatCache&)> run;
    };
    const std::vector<Case> cases = {
        {"load with limit 0", [](ChatCache& t) {
             // Account and channel match no row and the limit is 0, yet the purge still has to
             // happen.
             EXPECT_TRUE(load_cached_messages(t.conn, "someone-else", "nowhere", 0, kNow).empty());
         }},
        {"reconcile of an empty page", [](ChatCache& t) { t.reconcile({}, std::nullopt, {}, "elsewhere"); }},
        {"sweep", [](ChatCache& t) { EXPECT_EQ(purge_expired_chat_cache(t.conn, kNow), 3); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        conn.execute("DELETE FROM chat_message_cache");
        // Three rows are due: one from before kNow and two exactly at it, in another channel and
        // another account. The sweep's return value of 3 counts them all. A row without an expiry
        // stays.
        seed("past", 1, kNow - 1);
        seed("now", 2, kNow, "other-channel");
        seed("now", 2, kNow, kChannel, "other-account");
        seed("later", 3, kNow + 1);
        seed("never", 4);
        c.run(*this);
        EXPECT_EQ(rows(), (std::vector<std::string>{"later@3", "never@4"}));
        EXPECT_EQ(total(), 2);
    }

    // A message written already expired is gone again when its reconcile ends.
    reconcile({message("stale", 5, kNow), message("fresh", 6, kNow + 5)});
    // The page spans 5 to 6, so later@3 and never@4, left over from the last case, are not
    // touched.
    EXPECT_EQ(rows(), (std::vector<std::string>{"later@3", "never@4", "fresh@6"}));
}

TEST_F(ChatCache, LoadSkipsRowsThatAreNotJson) {
    seed("good1", 1);
    // The broken row lies between two good ones, so the load must go on past it and not stop or
    // throw.
    conn.execute(
        "INSERT INTO chat_message_cache (account_id, channel_id, uid, server_seq, data, cached_at) "
        "VALUES (?1, ?2, 'bad', 2, '{not json', 0)",
        kAccount, kChannel);
    seed("good3", 3);
    std::vector<Json> loaded = load_cached_messages(conn, kAccount, kChannel, 10, kNow);
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0]["uid"], "good1");
    EXPECT_EQ(loaded[1]["uid"], "good3");
}

TEST_F(ChatCache, DeleteByServiceIdAndClearStayInsideTheirAccount) {
    reconcile({CachedMessageIn{"m1", 41, 1, Json("a"), std::nullopt},
               CachedMessageIn{"m2", 42, 2, Json("b"), std::nullopt}});
    // The other account holds the same uid and service id 41, so a delete that ignored the account
    // would remove this row too.
    reconcile({CachedMessageIn{"m1", 41, 1, Json("a"), std::nullopt}}, std::nullopt, {}, kChannel, "other-account");
    delete_cached_message(conn, kAccount, kChannel, 99);  // no such id: no error
    EXPECT_EQ(rows(), (std::vector<std::string>{"m1@1", "m2@2"}));
    delete_cached_message(conn, kAccount, kChannel, 41);
    EXPECT_EQ(rows(), (std::vector<std::string>{"m2@2"}));
    EXPECT_EQ(rows(kChannel, "other-account"), (std::vector<std::string>{"m1@1"}));

    seed("c2", 1, std::nullopt, "c2");
    seed("c3", 1, std::nullopt, "c3");
    clear_cached_messages(conn, kAccount, std::string("c2"));
    EXPECT_TRUE(rows("c2").empty());
    EXPECT_EQ(rows("c3").size(), 1u);
    clear_cached_messages(conn, kAccount, std::nullopt);
    // Without a channel, the clear takes m2 and c3, all that is left of this account, and leaves
    // the other account's m1.
    EXPECT_EQ(total(), 1);
    EXPECT_EQ(rows(kChannel, "other-account").size(), 1u);
}

// A reconcile that fails at any step leaves the table exactly as it was,
// even though the span deletion had already run.
TEST_F(ChatCache, FailedReconcileChangesNothing) {
    // A new limit of -1 makes sqlite3_limit report the current value without changing it. That
    // many exempt uids use up the whole limit, and the page's uids push the statement over it.
    const int variable_limit = sqlite3_limit(conn.handle(), SQLITE_LIMIT_VARIABLE_NUMBER, -1);
    std::vector<std::string> many_exempt;
    for (int i = 0; i < variable_limit; ++i) many_exempt.push_back(fmt::format("e{}", i));

    CachedMessageIn bad_text = message("p12", 12);
    // These bytes are not valid UTF-8, so the text cannot be written as JSON.
    bad_text.data = Json{{"text", std::string("\xff\xfe")}};

    struct Case {
        const char* name;
        std::vector<CachedMessageIn> page;
        std::vector<std::string> exempt;
        std::string error_prefix;
    };
    const std::vector<Case> cases = {
        {"keep set beyond the bound-parameter limit", {message("p10", 10), message("p12", 12)}, many_exempt,
         "chat cache reconcile delete failed: too many SQL variables"},
        {"message data that cannot be written as JSON", {message("p10", 10), bad_text}, {},
         "chat cache message not serializable: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With tip 40 the page spans 10 to 40, so x11 would be deleted, and old has already
        // expired. Both must still be there after the failure, and p10, which is valid by itself,
        // must not have been stored.
        seed("x11", 11);
        seed("old", 1, kNow - 5);
        std::string error = error_of([&] { reconcile(c.page, 40, c.exempt); });
        EXPECT_EQ(error.substr(0, c.error_prefix.size()), c.error_prefix) << error;
        EXPECT_EQ(rows(), (std::vector<std::string>{"old@1", "x11@11"}));
        // The failed call must have closed its own transaction, or the next case could not begin
        // one.
        EXPECT_FALSE(conn.in_transaction());
        conn.execute("DELETE FROM chat_message_cache");
    }
}

TEST_F(ChatCache, DatabaseFailuresCarryTheStepsPrefix) {
    // Without the table, the first statement of each operation that uses it fails, so the prefix
    // shows which step comes first. A load reports the expiry purge, which runs before its read.
    conn.execute_batch("DROP TABLE chat_message_cache");
    constexpr std::string_view kMissing = "no such table: chat_message_cache";
    struct Case {
        const char* name;
        std::function<void(ChatCache&)> run;
        std::string prefix;
    };
    const std::vector<Case> cases = {
        {"load", [](ChatCache& t) { load_cached_messages(t.conn, kAccount, kChannel, 5, kNow); },
         "chat cache expiry purge failed: "},
        {"sweep", [](ChatCache& t) { purge_expired_chat_cache(t.conn, kNow); }, "chat cache expiry purge failed: "},
        {"reconcile with a page", [](ChatCache& t) { t.reconcile({message("a", 1)}); },
         "chat cache reconcile delete failed: "},
        {"delete", [](ChatCache& t) { delete_cached_message(t.conn, kAccount, kChannel, 1); },
         "chat cache delete failed: "},
        {"clear", [](ChatCache& t) { clear_cached_messages(t.conn, kAccount, std::nullopt); },
         "chat cache clear failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of([&] { c.run(*this); }), c.prefix + std::string(kMissing));
    }
    // SQLite does not nest BEGIN, so a reconcile fails when the caller already has a transaction
    // open. The error names the transaction and not the dropped table, because the reconcile
    // begins its transaction before it touches the table.
    conn.execute("BEGIN");
    EXPECT_EQ(error_of([&] { reconcile({}); }),
              "chat cache txn failed: cannot start a transaction within a transaction");
}

}  // namespace
}  // namespace zolvet::sync
