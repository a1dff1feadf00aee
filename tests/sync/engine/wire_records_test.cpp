/*
 * Checks both directions of the sync wire format. Outgoing, outbox entries become push ops and ops
 * become a push body, compared as exact text. Incoming, push and pull replies are decoded into
 * typed values, with tests for defaults, refused input and payload text that must survive
 * unchanged. Bad input throws WireDecodeError for the whole reply, so one broken entry leaves no
 * partial result.
 */
#include "sync/engine/wire_records.h"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

namespace zolvet::sync {
namespace {

// Builds a queued upsert with the fixed time 1234, which the op later carries as updated_at.
OutboxEntry row(std::string type, std::string id, Json fields, std::optional<std::int64_t> base = std::nullopt) {
    OutboxEntry e;
    e.seq = 1;
    e.workspace_id = "w1";
    e.entity_type = std::move(type);
    e.entity_id = std::move(id);
    e.op = "upsert";
    e.fields = std::move(fields);
    e.base_version = base;
    e.created_at = 1234;
    return e;
}

// Both schema tables go out as schema_nodes, with the table expressed as a kind inside set. An
// existing kind is overwritten in place, so "x" becomes "folder" and stays first. If set is not an
// object, or fields is null, nothing is added. A collection's own kind is left alone, and a
// workspace row is sent under the cloud id instead of e1.
TEST(WireOp, MapsEntityTypesAndKeepsMemberOrder) {
    struct Case {
        const char* type;
        const char* fields;
        const char* expected;  // the op without client_now_ms
    };
    const Case cases[] = {
        {"schema_items", R"({"set":{"a":1},"unset":[]})",
         R"({"entity_type":"schema_nodes","entity_id":"e1","op":"upsert","fields":{"set":{"a":1,"kind":"item"},"unset":[]},"base_version":null,"updated_at":1234})"},
        {"schema_folders", R"({"set":{"kind":"x","b":2}})",
         R"({"entity_type":"schema_nodes","entity_id":"e1","op":"upsert","fields":{"set":{"kind":"folder","b":2}},"base_version":null,"updated_at":1234})"},
        {"schema_items", R"({"set":[1]})",
         R"({"entity_type":"schema_nodes","entity_id":"e1","op":"upsert","fields":{"set":[1]},"base_version":null,"updated_at":1234})"},
        {"schema_items", "null",
         R"({"entity_type":"schema_nodes","entity_id":"e1","op":"upsert","fields":null,"base_version":null,"updated_at":1234})"},
        {"workspaces", R"({"set":{}})",
         R"({"entity_type":"workspaces","entity_id":"cloud-uid","op":"upsert","fields":{"set":{}},"base_version":null,"updated_at":1234})"},
        {"collections", R"({"set":{"kind":"q"}})",
         R"({"entity_type":"collections","entity_id":"e1","op":"upsert","fields":{"set":{"kind":"q"}},"base_version":null,"updated_at":1234})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.fields);
        Json op = wire_op("cloud-uid", row(c.type, "e1", Json::parse(c.fields)), 99);
        EXPECT_EQ(op["client_now_ms"], 99);
        // The time passed in is checked on its own and then removed, so the expected texts need
        // not repeat it.
        op.erase("client_now_ms");
        EXPECT_EQ(to_compact(op), c.expected);
        // Fields handed over instead of copied make the same op.
        OutboxEntry taken = row(c.type, "e1", Json());
        Json moved = wire_op("cloud-uid", taken, Json::parse(c.fields), 99);
        moved.erase("client_now_ms");
        EXPECT_EQ(to_compact(moved), c.expected);
    }
}

// The local id "local-ws" must not reach the cloud, even when there is no cloud id to put in its
// place.
TEST(WireOp, WorkspaceRowWithoutCloudUidGoesOutWithEmptyIdAndBaseVersionIsKept) {
    Json op = wire_op("", row("workspaces", "local-ws", Json::object(), 7), 1);
    EXPECT_EQ(op["entity_id"], "");
    EXPECT_EQ(op["base_version"], 7);
}

// Without the request the member is left out, not sent as false.
TEST(PushBody, AtomicFlagOnlyWhenAsked) {
    EXPECT_EQ(to_compact(push_body("c", Json::array())), R"({"client_id":"c","ops":[]})");
    EXPECT_EQ(to_compact(push_body("c", Json::array(), AtomicPush::Yes)), R"({"client_id":"c","ops":[],"atomic":true})");
}

// Members may come in a different order, unlisted ones are skipped at depth, and white space
// around the body is allowed. For version and merged_fields a null reads the same as a missing
// member: no value.
TEST(PushReply, DecodesWithDefaultsAndSkipsUnlistedMembers) {
    auto reply = decode_push_response(
        R"( {"extra":{"deep":[{"x":[1,{"y":null}]}]},"max_seq":5,"results":[
             {"status":"ok","entity_id":"a","version":2,"server_seq":9,"merged_fields":null,"clock_skew_ms":-3},
             {"entity_id":"b","status":"rejected","error":"read_only","version":null}]} )" "\n");
    EXPECT_EQ(reply.max_seq, 5);
    EXPECT_FALSE(reply.atomic_rejected.has_value());
    // Stops the test before results[0] and results[1] would index past the end.
    ASSERT_EQ(reply.results.size(), 2u);
    EXPECT_EQ(reply.results[0].version, 2);
    EXPECT_EQ(reply.results[0].server_seq, 9);
    EXPECT_FALSE(reply.results[0].merged_fields.has_value());
    EXPECT_EQ(reply.results[0].clock_skew_ms, -3);
    EXPECT_EQ(reply.results[1].error, "read_only");
    EXPECT_FALSE(reply.results[1].version.has_value());
    EXPECT_EQ(decode_push_response(R"({"results":[],"atomic_rejected":true})").atomic_rejected, true);
}

std::string nested(int levels) {
    // `levels` levels of nesting with the outer object as level 1.
    std::string inner = "1";
    // Runs levels - 1 times, as the outer object is the first level: nested(3) wraps the 1 twice,
    // giving [[1]] inside the object.
    for (int i = 1; i < levels; ++i) inner = "[" + inner + "]";
    return R"({"results":[],"x":)" + inner + "}";
}

// A max_seq may be missing but not null, and it must be written as an integer, so 1e3 is refused
// although its value is whole. 9223372036854775808 is one more than INT64_MAX. Repeated members
// are refused even in the skipped x, and so is a second document after the first.
TEST(PushReply, RefusesBadBodies) {
    const std::string bad[] = {
        R"({"results":[],"max_seq":null})",
        R"({"results":[{"entity_id":"a","status":"ok","status":"no"}]})",
        R"({"results":[]} {"results":[]})",
        R"({"results":[],"max_seq":1.5})",
        R"({"results":[],"max_seq":1e3})",
        R"({"results":[],"max_seq":9223372036854775808})",
        R"({"max_seq":1})",
        R"({"results":[{"entity_id":"a"}]})",
        R"({"results":[{"entity_id":"a","status":"ok"},{"entity_id":1,"status":"ok"}]})",
        R"({"results":[],"atomic_rejected":"yes"})",
        R"({"results":[],"x":1,"x":2})",
        R"([])",
        "",
        nested(128),
    };
    for (const auto& body : bad) {
        SCOPED_TRACE(body.substr(0, 80));
        EXPECT_THROW(decode_push_response(body), WireDecodeError);
    }
    // The limit from both sides: 127 levels decode, while the 128 in the list above do not. The
    // largest int64 is likewise still accepted.
    EXPECT_NO_THROW(decode_push_response(nested(127)));
    EXPECT_EQ(decode_push_response(R"({"results":[],"max_seq":9223372036854775807})").max_seq, INT64_MAX);
}

// A change needs just its type and id; the rest falls back to version 1, time 0, not deleted and
// null data. passkey_records stays optional, so a reply that says false differs from one that does
// not mention it.
TEST(PullReply, DefaultsOfAReplyAndOfAChange) {
    auto empty = decode_pull_response(R"({"changes":[]})");
    EXPECT_TRUE(empty.changes.empty());
    EXPECT_EQ(empty.max_seq, 0);
    EXPECT_FALSE(empty.has_more);
    EXPECT_FALSE(empty.passkey_records.has_value());

    auto reply = decode_pull_response(
        R"({"has_more":true,"passkey_records":false,"changes":[{"entity_id":"r1","entity_type":"requests"},
            {"entity_type":"collections","entity_id":"c1","deleted":true,"version":4,"server_seq":null,
             "updated_at":77,"data":{"a":[1]}}]})");
    EXPECT_TRUE(reply.has_more);
    EXPECT_EQ(reply.passkey_records, false);
    ASSERT_EQ(reply.changes.size(), 2u);
    const auto& first = reply.changes[0];
    EXPECT_EQ(first.version, 1);
    EXPECT_EQ(first.updated_at, 0);
    EXPECT_FALSE(first.deleted);
    EXPECT_TRUE(first.data.is_null());
    EXPECT_EQ(reply.changes[1].version, 4);
    EXPECT_EQ(reply.changes[1].data.text(), R"({"a":[1]})");

    // Null does not stand in for a missing version, deleted or has_more, although server_seq
    // accepted it above. The last body shows that a good first change does not save a reply whose
    // second one lacks its id.
    const char* bad[] = {
        R"({})",
        R"({"changes":[{"entity_type":"a","entity_id":"b","version":null}]})",
        R"({"changes":[{"entity_type":"a","entity_id":"b","deleted":null}]})",
        R"({"changes":[],"has_more":null})",
        R"({"changes":[{"entity_type":"a","entity_id":"b"},{"entity_type":"a"}]})",
    };
    for (const char* body : bad) {
        SCOPED_TRACE(body);
        EXPECT_THROW(decode_pull_response(body), WireDecodeError);
    }
}

// A record's data and an ack's merged fields are any JSON value, kept as the
// cloud's text; the integer rules hold for the typed members only.
TEST(PullReply, PayloadsKeepTheCloudsTextAndTypedMembersStayIntegers) {
    auto pull = decode_pull_response(
        R"({"wide":[100000000000000000000],"changes":[{"entity_type":"collections","entity_id":"c1","server_seq":3,
            "data": {"limit": 100000000000000000000, "r": 1.0, "z": -0, "s": "\u00e9", "d": [ -1e400 ]}}]})");
    ASSERT_EQ(pull.changes.size(), 1u);
    EXPECT_EQ(pull.changes[0].data.text(), R"({"limit":100000000000000000000,"r":1.0,"z":-0,"s":"\u00e9","d":[-1e400]})");
    EXPECT_EQ(pull.changes[0].server_seq, 3);
    EXPECT_EQ(decode_pull_response(R"({"changes":[{"entity_type":"t","entity_id":"1","data":-0}]})").changes[0].data.text(),
              "-0");

    auto push = decode_push_response(
        R"({"results":[{"entity_id":"a","status":"ok","merged_fields":{ "n" : 18446744073709551616 }}]})");
    ASSERT_EQ(push.results.size(), 1u);
    // This number is 2^64, one more than an unsigned 64-bit integer can hold, so it survives only
    // as text.
    EXPECT_EQ(push.results[0].merged_fields->text(), R"({"n":18446744073709551616})");

    // Typed members refuse even 1.0, and payloads must still be valid JSON: no repeated members,
    // no invalid UTF-8 byte, no leading zero. The 125 arrays sit inside the body object, the
    // changes array and the change object, which makes 128 levels, one too many.
    const std::string bad[] = {
        R"({"changes":[{"entity_type":"t","entity_id":"1","server_seq":100000000000000000000}]})",
        R"({"changes":[{"entity_type":"t","entity_id":"1","version":1.0}]})",
        R"({"changes":[{"entity_type":"t","entity_id":"1","updated_at":9223372036854775808}]})",
        R"({"changes":[],"max_seq":100000000000000000000})",
        R"({"changes":[{"entity_type":"t","entity_id":"1","data":{"a":1,"a":2}}]})",
        "{\"changes\":[{\"entity_type\":\"t\",\"entity_id\":\"1\",\"data\":\"\xff\"}]}",
        R"({"changes":[{"entity_type":"t","entity_id":"1","data":01}]})",
        R"({"changes":[{"entity_type":"t","entity_id":"1","data":)" + std::string(125, '[') + std::string(125, ']') + "}]}",
        R"({"changes":[]} x)",
    };
    for (const auto& body : bad) {
        SCOPED_TRACE(body.substr(0, 90));
        EXPECT_THROW(decode_pull_response(body), WireDecodeError);
    }
    // Three levels around the data: 124 more make the limit of 127.
    EXPECT_NO_THROW(decode_pull_response(R"({"changes":[{"entity_type":"t","entity_id":"1","data":)" +
                                         std::string(124, '[') + std::string(124, ']') + "}]}"));
    // An exponent form is refused for each of these integer members, with or without a default.
    // The doubled braces are fmt escapes for single ones.
    for (const char* member : {"version", "server_seq", "clock_skew_ms"}) {
        SCOPED_TRACE(member);
        EXPECT_THROW(decode_push_response(fmt::format(R"({{"results":[{{"entity_id":"a","status":"ok","{}":1e20}}]}})",
                                                      member)),
                     WireDecodeError);
    }
}

// The same rules hold for values that are already parsed: the list must be an array and a change
// must be an object, so a lone change is refused as a list.
TEST(RemoteChangeValue, FromJsonValues) {
    auto changes = remote_changes_from_json(Json::parse(R"([{"entity_type":"t","entity_id":"1","data":null}])"));
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].entity_id, "1");
    EXPECT_THROW(remote_changes_from_json(Json::parse(R"({"entity_type":"t","entity_id":"1"})")), WireDecodeError);
    EXPECT_THROW(remote_change_from_json(Json::parse("[1]")), WireDecodeError);
    Json deep = 1;
    // Wraps the 1 in 127 arrays; the change object around them makes 128 levels, one over the
    // limit used for text.
    for (int i = 0; i < 127; ++i) deep = Json::array({deep});
    EXPECT_THROW(remote_change_from_json(Json{{"entity_type", "t"}, {"entity_id", "1"}, {"data", deep}}),
                 WireDecodeError);
}

}  // namespace
}  // namespace zolvet::sync
