/*
 * Exercises the stored mail functions against an in-memory account database: insert, trim, list,
 * load, count and delete. Each store test builds its own TestApp and context, so rows never carry
 * over between tests. Where the public functions can't produce or show a state, the tests run SQL
 * on the same database, for instance to plant a wrong clock value or an unreadable column. The
 * fold used for searching is tested on its own, without a database.
 */
#include "mail_catcher/store.h"

#include <gtest/gtest.h>

#include "mail_catcher/test_app.h"
#include "support/test_support.h"

namespace zolvet::mail_catcher {
namespace {

using testing::TestApp;

// Has no From or To header, so the stored sender and recipients come from the envelope.
std::string message(std::string_view subject) { return fmt::format("Subject: {}\r\n\r\nbody\r\n", subject); }

// Full lower-casing turns "İ" into "i" followed by a combining dot, which would not match a typed
// "istanbul" unless the dot is dropped. "ß", "%" and "_" pass through unchanged.
TEST(SearchFold, LowerCasesFullyAndDropsTheCombiningDotAbove) {
    struct Case {
        std::string_view input;
        std::string_view folded;
    };
    const Case cases[] = {
        {"İSTANBUL", "istanbul"}, {"İstanbul", "istanbul"}, {"istanbul", "istanbul"},
        {"ΟΔΟΣ", "οδος"},  // final sigma by context, as the interface folds it
        {"Straße 50%_OFF", "straße 50%_off"}, {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(search_fold(c.input), c.folded);
    }
}

TEST(MailStore, TrimKeepsTheHighestIdsWhateverTheClockSaid) {
    TestApp t;
    MailStoreContext ctx(t.app);
    ctx.keep = 3;
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(insert_mail_message(ctx, "a@x", {"b@x"}, message("m")).id);
    // The oldest row claims to be the newest, as after a clock step backwards.
    t.sql([&](sync::Connection& c) { c.execute("UPDATE mail_messages SET received_at = 9e15 WHERE id = ?1", ids[0]); });
    // The fourth row exceeds keep, so one must go. It is ids[0], although its received_at is now
    // the largest: both trimming and listing go by id.
    auto newest = insert_mail_message(ctx, "a@x", {"b@x"}, message("new"));
    auto page = list_mail_messages(ctx, std::nullopt, 10, 0);
    std::vector<std::int64_t> kept;
    for (const auto& s : page.items) kept.push_back(s.id);
    EXPECT_EQ(kept, (std::vector<std::int64_t>{newest.id, ids[2], ids[1]}));

    // Deleted rows leave gaps between the ids: the span from the oldest id
    // then overstates the count, and nothing that fits is trimmed.
    delete_mail_messages(ctx, {ids[2]});
    // If the ids began at 1, rows 2, 4 and 5 now remain. They span four ids but are only three
    // rows, so row 2 must survive.
    auto after_gap = insert_mail_message(ctx, "a@x", {"b@x"}, message("gap"));
    page = list_mail_messages(ctx, std::nullopt, 10, 0);
    kept.clear();
    for (const auto& s : page.items) kept.push_back(s.id);
    EXPECT_EQ(kept, (std::vector<std::int64_t>{after_gap.id, newest.id, ids[1]}));
    // Now there really are four rows, and the lowest id, ids[1], is dropped.
    auto last = insert_mail_message(ctx, "a@x", {"b@x"}, message("last"));
    page = list_mail_messages(ctx, std::nullopt, 10, 0);
    kept.clear();
    for (const auto& s : page.items) kept.push_back(s.id);
    EXPECT_EQ(kept, (std::vector<std::int64_t>{last.id, after_gap.id, newest.id}));
}

TEST(MailStore, InsertFallsBackToTheEnvelopeAndCountsOnlyNonInlineAttachments) {
    TestApp t;
    MailStoreContext ctx(t.app);
    // The image has a Content-ID that the HTML refers to, so it counts as inline and
    // attachment_count stays 0.
    std::string raw =
        "Subject: s\r\nContent-Type: multipart/related; boundary=b\r\n\r\n"
        "--b\r\nContent-Type: text/html\r\n\r\n<img src=\"cid:i@x\">\r\n"
        "--b\r\nContent-Type: image/png\r\nContent-ID: <i@x>\r\n\r\npng\r\n--b--\r\n";
    auto s = insert_mail_message(ctx, "env@x", {"one@x", "two@x"}, raw);
    EXPECT_EQ(s.from, "env@x");
    EXPECT_EQ(s.to, (std::vector<std::string>{"one@x", "two@x"}));
    EXPECT_EQ(s.attachment_count, 0u);
    EXPECT_EQ(s.size, raw.size());
    auto stored = t.sql([&](sync::Connection& c) {
        return c.query_one<std::string>("SELECT envelope_to || '|' || to_addrs || '|' || search_text FROM mail_messages");
    });
    // Both address columns hold JSON arrays. The search text starts with subject, sender and
    // recipients, each closed by a newline.
    EXPECT_EQ(stored, "[\"one@x\",\"two@x\"]|[\"one@x\",\"two@x\"]|s\nenv@x\n[\"one@x\",\"two@x\"]\n");
}

TEST(MailStore, LoadReturnsTheReadFlagAsStoredBeforeMarking) {
    TestApp t;
    MailStoreContext ctx(t.app);
    auto id = insert_mail_message(ctx, "a@x", {"b@x"}, message("m")).id;
    EXPECT_FALSE(load_mail_and_mark_read(ctx, id)->summary.read);
    EXPECT_TRUE(load_mail_and_mark_read(ctx, id)->summary.read);
    // An id with no row gives an empty result, not an error.
    EXPECT_FALSE(load_mail_and_mark_read(ctx, id + 1).has_value());
    EXPECT_EQ(count_mail_messages(ctx).unread, 0);
}

TEST(MailStore, UndecodableColumnsAreNotErrorsExceptForIntegers) {
    TestApp t;
    MailStoreContext ctx(t.app);
    auto id = insert_mail_message(ctx, "a@x", {"b@x"}, message("m")).id;
    t.sql([&](sync::Connection& c) { c.execute("UPDATE mail_messages SET to_addrs = 'not json' WHERE id = ?1", id); });
    EXPECT_TRUE(list_mail_messages(ctx, std::nullopt, 1, 0).items.at(0).to.empty());
    // SQLite stores this text even in an integer column, so the failure comes only when the row is
    // read. The expected message includes the column's position in the query, so reordering the
    // selected columns changes it.
    t.sql([&](sync::Connection& c) { c.execute("UPDATE mail_messages SET size = 'big' WHERE id = ?1", id); });
    EXPECT_EQ(test::error_of([&] { list_mail_messages(ctx, std::nullopt, 1, 0); }),
              "Invalid column type at index: 6, name: size");
}

TEST(MailStore, WithoutAnAccountDatabase) {
    TestApp t(TestApp::Db::None);
    MailStoreContext ctx(t.app);
    // An empty id list returns before a database is needed; a single id is enough to get the
    // error.
    EXPECT_EQ(delete_mail_messages(ctx, {}), 0u);
    EXPECT_EQ(test::error_of([&] { delete_mail_messages(ctx, {1}); }), "sync db unavailable (not managed)");
    EXPECT_EQ(test::error_of([&] { insert_mail_message(ctx, "a@x", {}, "x"); }), "sync db unavailable (not managed)");
}

}  // namespace
}  // namespace zolvet::mail_catcher
