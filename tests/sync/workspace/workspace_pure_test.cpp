// The workspace store's pure parts: field deltas, record ids, the wording
// of a failed legacy verification, safe folder names and lossy path text.
#include <gtest/gtest.h>

#include "core/json.h"
#include "sync/workspace/migrate.h"
#include "sync/workspace/outbox.h"
#include "sync/engine/sync_auth.h"
#include "sync/workspace/workspace_rows.h"

namespace zolvet::sync {
namespace {

Json j(std::string_view text) { return parse_strict(text); }

TEST(FieldDelta, KeepsTheOrdersOfBothSides) {
    struct Case {
        std::optional<std::string_view> old_value;
        std::string_view new_value;
        std::string_view expected;
    };
    // set follows the member order of the new value and unset that of the old one, as the last
    // case shows with d, c, b. No old value, or an old value that is not an object, counts as
    // empty. A new value that is not an object travels whole under __value. Nested member order is
    // no change, but 1 against 1.0 is.
    const Case cases[] = {
        {std::nullopt, R"({"a":1})", R"({"set":{"a":1},"unset":[]})"},
        {R"({"a":1,"b":2})", R"({"a":1,"c":3})", R"({"set":{"c":3},"unset":["b"]})"},
        {R"({"a":{"x":1,"y":2}})", R"({"a":{"y":2,"x":1}})", R"({"set":{},"unset":[]})"},
        {R"({"a":1})", "[1,2]", R"({"set":{"__value":[1,2]},"unset":[]})"},
        {"[1]", R"({"z":1,"a":2})", R"({"set":{"z":1,"a":2},"unset":[]})"},
        {R"({"n":1})", R"({"n":1.0})", R"({"set":{"n":1.0},"unset":[]})"},
        {R"({"d":1,"c":2,"b":3})", R"({"z":0,"y":0})", R"({"set":{"z":0,"y":0},"unset":["d","c","b"]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.new_value);
        std::optional<Json> old_value;
        if (c.old_value) old_value = j(*c.old_value);
        EXPECT_EQ(to_compact(field_delta(old_value, j(c.new_value))), c.expected);
    }
}

TEST(EnsureRecordId, UsesNumbersAndStringsAndMintsTheRest) {
    Json numbered = j(R"({"id":42})");
    // A numeric id is answered as text, so the row key for {"id":42} is "42".
    EXPECT_EQ(ensure_record_id(numbered), "42");
    Json named = j(R"({"id":"c1","name":"x"})");
    EXPECT_EQ(ensure_record_id(named), "c1");

    // An empty string, null, a boolean and a missing member all count as having no id. A new one
    // is made and also written into the record, so that row key and data agree.
    for (std::string_view text : {R"({"name":"x","id":""})", R"({"id":null,"name":"x"})", R"({"id":true})",
                                  R"({"name":"x"})"}) {
        SCOPED_TRACE(text);
        Json record = j(text);
        std::string id = ensure_record_id(record);
        // This has to be ASSERT: the next line reads position 14 and must not run on a shorter
        // string.
        ASSERT_EQ(id.size(), 36u);
        // Position 14 is the first digit of the third group, which holds the UUID version.
        EXPECT_EQ(id[14], '7');
        EXPECT_EQ(record["id"], id);
    }
    // An empty id is replaced where it stood; a missing one is appended.
    Json in_place = j(R"({"id":"","name":"x"})");
    ensure_record_id(in_place);
    EXPECT_EQ(in_place.begin().key(), "id");
    Json not_object = j("[1]");
    // A value that is not an object has nowhere to hold an id, so it still gets one for its row
    // but stays unchanged itself.
    EXPECT_EQ(ensure_record_id(not_object).size(), 36u);
    EXPECT_EQ(not_object, j("[1]"));
}

TEST(CompareWorkspaceSnapshots, NamesEachDifferingTopLevelMember) {
    // This is the "actual" side in every case below; each case supplies only the expected side.
    const Json loaded = j(R"({"version":1,"workspaceName":"W","collections":[{"id":"c","requests":[]}],
        "globalVariables":[],"workspaceVariables":[],"environments":[],"selectedEnvironmentId":"",
        "schemas":{"folders":[],"items":[]}})");
    struct Case {
        std::string_view expected;
        std::string_view text;
    };
    // In each case the first text is JSON and the second the message. Lists are described by
    // length and objects by kind, so a deeper difference can read "len 1 != actual len 1". A
    // difference outside the named members, such as extra, gives only the "(nested)" wording. An
    // array in place of the snapshot reads as if every member were missing, and version is named
    // last.
    const Case cases[] = {
        {R"({"workspaceName":"W","collections":[{"id":"c","requests":[]}],"globalVariables":[],
             "workspaceVariables":[],"environments":[],"selectedEnvironmentId":"","schemas":{"folders":[],"items":[]}})",
         "verify mismatch \u2014 version: expected missing != actual 1"},
        {R"({"version":1,"workspaceName":"V","collections":[{"id":"c"}],"globalVariables":[],
             "workspaceVariables":[],"environments":[],"selectedEnvironmentId":null,"schemas":{}})",
         "verify mismatch \u2014 workspaceName: expected \"V\" != actual \"W\"; collections: expected len 1 != "
         "actual len 1; selectedEnvironmentId: expected null != actual \"\"; schemas: expected object != actual object"},
        {R"({"version":1,"workspaceName":"W","collections":[{"id":"c","requests":[]}],"globalVariables":[],
             "workspaceVariables":[],"environments":[],"selectedEnvironmentId":"","schemas":{"folders":[],"items":[]},
             "extra":1})",
         "verify mismatch \u2014 snapshots differ (nested)"},
        {"[]",
         "verify mismatch \u2014 workspaceName: expected missing != actual \"W\"; collections: expected missing != "
         "actual len 1; globalVariables: expected missing != actual len 0; workspaceVariables: expected missing != "
         "actual len 0; environments: expected missing != actual len 0; selectedEnvironmentId: expected missing != "
         "actual \"\"; schemas: expected missing != actual object; version: expected missing != actual 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(compare_workspace_snapshots(j(c.expected), loaded), c.text);
    }
}

TEST(SafePathComponent, RefusesWhatCouldLeaveTheFolder) {
    // "..." is an ordinary name; only one or two dots have a meaning of their own in a path. A
    // colon is accepted too.
    for (std::string_view ok : {"ws-1", "0193f6d0-7c3a-7000-8000-000000000000", "a.b", "...", "vault:x"}) {
        EXPECT_TRUE(is_safe_path_component(ok)) << ok;
    }
    // The last entry needs its explicit length: made from the literal alone, the view would end at
    // the NUL and hold just "a", which is accepted.
    for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."), std::string_view("../x"),
                                  std::string_view("a/b"), std::string_view("a\\b"), std::string_view("a\0b", 3)}) {
        EXPECT_FALSE(is_safe_path_component(bad)) << bad;
    }
}

TEST(PathToUtf8Lossy, ReplacesInvalidBytes) {
    EXPECT_EQ(path_to_utf8_lossy("/tmp/caf\xC3\xA9"), "/tmp/caf\xC3\xA9");
    // The literal is split because "a" is a hex digit and would otherwise be read as part of the
    // \xFF escape. EF BF BD is U+FFFD, the replacement character.
    EXPECT_EQ(path_to_utf8_lossy("/tmp/\xFF" "a"), "/tmp/\xEF\xBF\xBD" "a");
    // Each invalid byte gets its own replacement, so these two bytes give two and the three
    // surrogate bytes below give three.
    EXPECT_EQ(path_to_utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong "/"
    EXPECT_EQ(path_to_utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
}

TEST(RequireSyncIdentity, NeedsTheNamedUser) {
    // An empty slot means nobody is signed in, which is reported differently from somebody else
    // being signed in.
    IdentitySlot slot;
    try {
        require_sync_identity(slot, "u1");
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "signed_out");
    }
    // An identity without a user id cannot be matched to u1 and is treated as another account.
    slot.set(SyncAuth{"http://127.0.0.1:1", "client", "token", std::nullopt});
    // The inner catch checks the text and throws again, so that EXPECT_THROW still sees the
    // exception and a call that returns normally fails the test.
    EXPECT_THROW(
        {
            try {
                require_sync_identity(slot, "u1");
            } catch (const Error& e) {
                EXPECT_STREQ(e.what(), "wrong_account");
                throw;
            }
        },
        Error);
    slot.set(SyncAuth{"http://127.0.0.1:1", "client", "token", "u1"});
    EXPECT_EQ(require_sync_identity(slot, "u1").user_id, "u1");
    try {
        // User ids are compared exactly, case included.
        require_sync_identity(slot, "U1");
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "wrong_account");
    }
    // The slot still holds u1 at this point, yet once poisoned it has to read as signed out.
    slot.raw().poison_for_test();
    try {
        require_sync_identity(slot, "u1");
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "signed_out");
    }
}

}  // namespace
}  // namespace zolvet::sync
