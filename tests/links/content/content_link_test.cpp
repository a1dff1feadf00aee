/*
 * Checks percent-decoding, the parsing of document and board links, and the queue that accepted
 * links go into. Both parsing tables go through parsed(), so one comparison covers the kind, the
 * scope and the ids together. The queue tests build a LinkTestApp, feed text to
 * handle_content_link and then look at two separate results: the events held by the recorder and
 * the links held by the inbox. Reading either one empties it, so a later read shows only what has
 * arrived since.
 */
#include "links/content/content_link.h"

#include <gtest/gtest.h>

#include "links/content/percent_decode.h"
#include "links/content/test_app.h"

namespace zolvet::content_link {
namespace {

TEST(PercentDecode, DecodesHexPairsAndKeepsEverythingElse) {
    struct Case {
        std::string_view text;
        std::string_view decoded;
    };
    // An escape that is cut short or not hex stays as text without stopping the decoding of later
    // ones: "%zz%41" gives "%zzA". A "+" is not turned into a space.
    constexpr Case cases[] = {
        {"abc%20def", "abc def"}, {"%2f%2F", "//"},  {"a+b", "a+b"},       {"100%", "100%"},
        {"%4", "%4"},             {"%zz%41", "%zzA"}, {"%C3%A9", "\xC3\xA9"}, {"%40", "@"},
        {"%FF%FE", "%FF%FE"},  // not UTF-8 once decoded: the text stays as it was
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(percent_decode(c.text), c.decoded);
    }
    // Here the three decoders part ways on the same input: percent_decode falls back to the
    // original text, the UTF-8 variant gives nullopt, and the bytes variant hands out the raw byte
    // 0xFF.
    EXPECT_EQ(percent_decode_utf8("%FF"), std::nullopt);
    EXPECT_EQ(percent_decode_bytes("%FF"), "\xFF");
}

// The JSON the interface receives, or null when the text is not a content link.
Json parsed(std::string_view text) {
    auto link = parse_content_link(text);
    return link ? to_json(*link) : Json(nullptr);
}

// scope_id is Json rather than a string, so that a link without one can be expected as an explicit
// null. The tables compare compact text, so the order of the keys matters too.
Json document(std::string scope, Json scope_id, std::string doc_id) {
    return Json{{"kind", "document"}, {"scope", scope}, {"scopeId", scope_id}, {"docId", doc_id}};
}

Json board(std::string scope, std::string board_id, Json task_id) {
    return Json{{"kind", "board"}, {"scope", scope}, {"boardId", board_id}, {"taskId", task_id}};
}

TEST(ParseContentLink, RecognisedForms) {
    struct Case {
        std::string text;
        Json expected;
    };
    // The query and the fragment are cut off before the path is split: in "abc#y/z" the slash
    // after the "#" does not make another segment. An encoded slash does separate scope and scope
    // id, so "personal%2Fu_1" means the same as "personal/u_1". The long rows sit exactly on the
    // limits: 200 characters for a document id, 64 for its scope id, 128 for a board id.
    const Case cases[] = {
        {"zolvet://documents/personal/doc-1", document("personal", nullptr, "doc-1")},
        {"zolvet://documents/device/abc", document("device", nullptr, "abc")},
        {"zolvet://documents/personal/u_1/doc.1:2", document("personal", "u_1", "doc.1:2")},
        {"zolvet://documents/personal%2Fu_1/doc.1:2", document("personal", "u_1", "doc.1:2")},
        {"zolvet://documents/team:t-1/abc", document("team:t-1", nullptr, "abc")},
        {"zolvet://documents/personal/abc?x=1#y", document("personal", nullptr, "abc")},
        {"zolvet://documents/personal/abc#y/z", document("personal", nullptr, "abc")},
        {"zolvet://documents/personal/abc///", document("personal", nullptr, "abc")},
        {"zolvet-e2e://documents/personal/abc", document("personal", nullptr, "abc")},
        {" \tzolvet://documents/personal/abc \n", document("personal", nullptr, "abc")},
        {"zolvet://documents/personal/" + std::string(200, 'd'), document("personal", nullptr, std::string(200, 'd'))},
        {"zolvet://documents/personal/" + std::string(64, 'u') + "/d", document("personal", std::string(64, 'u'), "d")},
        {"zolvet://boards/personal/b1", board("personal", "b1", nullptr)},
        {"zolvet://boards/team:t.1/b1", board("team:t.1", "b1", nullptr)},
        {"zolvet://boards/personal/b1/tasks/t1/", board("personal", "b1", "t1")},
        {"zolvet-e2e://boards/personal/b.1/tasks/t_1?focus=1", board("personal", "b.1", "t_1")},
        {"zolvet://boards/personal/" + std::string(128, 'b'), board("personal", std::string(128, 'b'), nullptr)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(to_compact(parsed(c.text)), to_compact(c.expected));
    }
}

TEST(ParseContentLink, RefusedForms) {
    // The lengths 201, 65 and 129 are one past the limits accepted above. Scheme and kind are
    // case-sensitive, "personal%2F" fails because its scope id is empty, and "device" takes no
    // scope id and has no boards.
    const std::string refused[] = {
        "zolvet://documents/team:t.1/abc",  // no dot in a document's team id
        "zolvet://documents/personal/" + std::string(201, 'd'),
        "zolvet://documents/personal/a%20b",
        "zolvet://documents/personal/" + std::string(65, 'u') + "/d",
        "zolvet://documents/personal%2F/d",
        "zolvet://documents/device/u1/d",
        "zolvet://documents/shared/d",
        "zolvet://documents/personal",
        "zolvet://documents/personal/%FF",
        "zolvet://documents/personal/u/d/extra",
        "zolvet://Documents/personal/d",
        "ZOLVET://documents/personal/d",
        "documents/personal/d",
        "zolvet://boards/device/b1",
        "zolvet://boards/personal/b1/tasks",   // four segments
        "zolvet://boards/personal/b1/task/t1",
        "zolvet://boards/personal/b:1",
        "zolvet://boards/team:/b1",
        "zolvet://boards/personal/b1 ",         // the board form is not trimmed
        " zolvet://boards/personal/b1",
        "zolvet://boards/personal/" + std::string(129, 'b'),
        "zolvet://share/abc",
        "",
    };
    for (const auto& text : refused) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parsed(text), nullptr);
    }
}

TEST(HandleContentLink, QueuesDistinctLinksAndAnnouncesEveryOne) {
    testing::LinkTestApp t;
    EXPECT_TRUE(handle_content_link(t.app, "zolvet://documents/personal/u_1/doc.1:2"));
    // Duplicates are found by what the link means, not by its text: this spelling differs from the
    // one before but parses to the same document. The call still returns true, although nothing is
    // added to the queue.
    EXPECT_TRUE(handle_content_link(t.app, "zolvet://documents/personal%2Fu_1/doc.1:2"));  // the same document
    EXPECT_TRUE(handle_content_link(t.app, "zolvet://boards/personal/b1/tasks/t1"));
    EXPECT_FALSE(handle_content_link(t.app, "zolvet://share/abc"));

    auto recorded = t.recorder.take();
    std::vector<std::string> names;
    for (auto& r : recorded) {
        names.push_back(r.name);
        if (r.name == "content-link-pending") {
            // The event carries no link. It only says that something is waiting, and the receiver
            // has to fetch it from the inbox.
            EXPECT_TRUE(r.payload.is_null());
        }
    }
    // Three events for four calls: the repeated document is announced again, while the share link
    // is not a content link and announces nothing.
    EXPECT_EQ(names, (std::vector<std::string>(3, "content-link-pending")));
    auto pending = t.pending();
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(to_compact(pending[0]), to_compact(document("personal", "u_1", "doc.1:2")));
    EXPECT_EQ(to_compact(pending[1]), to_compact(board("personal", "b1", "t1")));
    // The first read took the links out, so the same link can't be delivered twice.
    EXPECT_TRUE(t.pending().empty());
}

TEST(HandleContentLink, HoldsAtMost32AndTakesMoreOnceDrained) {
    testing::LinkTestApp t;
    // The ids run from d0 to d32 and are distinct, so the limit alone decides what is kept, not
    // the check for duplicates. The result is true for the last one as well: it says that the text
    // is a content link, not that it was queued.
    for (int i = 0; i < 33; ++i) {
        EXPECT_TRUE(handle_content_link(t.app, "zolvet://documents/personal/d" + std::to_string(i)));
    }
    // The 33rd is dropped, but still announced.
    EXPECT_EQ(t.names().size(), 33u);
    auto pending = t.pending();
    ASSERT_EQ(pending.size(), 32u);
    // When the queue is full, the newest link is lost and the oldest ones stay: d0 is still in
    // front and d32 is missing.
    EXPECT_EQ(pending.front()["docId"], "d0");
    EXPECT_EQ(pending.back()["docId"], "d31");

    // The link that was dropped before is accepted now, since draining made room and it was not
    // remembered as already seen.
    EXPECT_TRUE(handle_content_link(t.app, "zolvet://documents/personal/d32"));
    pending = t.pending();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0]["docId"], "d32");
}

}  // namespace
}  // namespace zolvet::content_link
