/*
 * Checks the JSON that saving and deleting records puts into the outbox, and the JSON that reports
 * the outcome of a save. record_wire_fields gives the full set of members for a record,
 * record_change_set gives only the difference from what is stored, and record_op_payload wraps
 * such a set as queue text. The cases compare compact text, so member order is part of what they
 * check.
 */
#include "sync/records/records_outbox.h"

#include <gtest/gtest.h>

namespace zolvet::sync {
namespace {

// Builds a record with the fixed id r1. The parent and sort key default to absent, which the
// functions under test treat differently from an empty value.
RecordInput rec(std::string_view data, std::optional<std::string> parent = std::nullopt,
                std::optional<std::string> sort_key = std::nullopt, std::string type = "doc") {
    return RecordInput{"r1", std::move(type), std::move(parent), std::move(sort_key), parse_strict(data)};
}

TEST(RecordWireFields, LaysTheRecordOverItsData) {
    struct Case {
        RecordInput record;
        std::string_view expected;
    };
    // The record's own members are appended after the data in the order extension_id, record_type,
    // parent_uid, sort_key. Data that is an array or a string has no members to lay under them and
    // is dropped, so only the record's own remain.
    const Case cases[] = {
        {rec(R"({"title":"x","n":1})"), R"({"title":"x","n":1,"extension_id":"ext","record_type":"doc"})"},
        {rec(R"({"a":1})", "p1", "k"),
         R"({"a":1,"extension_id":"ext","record_type":"doc","parent_uid":"p1","sort_key":"k"})"},
        // Members already present keep their position; the record's own values win.
        {rec(R"({"record_type":"old","b":2})"), R"({"record_type":"doc","b":2,"extension_id":"ext"})"},
        // Without a parent or key, data's own members of those names stay.
        {rec(R"({"parent_uid":"mine","sort_key":"z"})"),
         R"({"parent_uid":"mine","sort_key":"z","extension_id":"ext","record_type":"doc"})"},
        {rec(R"([1,2])", "p"), R"({"extension_id":"ext","record_type":"doc","parent_uid":"p"})"},
        {rec(R"("text")"), R"({"extension_id":"ext","record_type":"doc"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(to_compact(record_wire_fields("ext", c.record)), c.expected);
    }
}

TEST(RecordChangeSet, HoldsOnlyWhatChanged) {
    struct Case {
        std::string_view stored;
        std::optional<std::string> stored_parent;
        std::optional<std::string> stored_key;
        RecordInput record;
        std::string_view expected;
    };
    // record_type is in every set, changed or not. Data members are compared by value and number
    // kind: in the case with "gone", b stays out because it is 2 on both sides, while a enters
    // because 1.0 differs from the stored 1. The stored key "V" shows that leaving out a sort key
    // is not taken as clearing it, unlike leaving out the parent.
    const Case cases[] = {
        // Only the sort key moved.
        {R"({"a":1})", std::nullopt, "V", rec(R"({"a":1})", std::nullopt, "k"), R"({"record_type":"doc","sort_key":"k"})"},
        // An absent key never enters the set.
        {R"({"a":1})", std::nullopt, "V", rec(R"({"a":1})"), R"({"record_type":"doc"})"},
        // Clearing the parent sends null; keeping it sends nothing.
        {R"({"a":1})", "p", "V", rec(R"({"a":1})"), R"({"record_type":"doc","parent_uid":null})"},
        {R"({"a":1})", "p", "V", rec(R"({"a":1})", "p"), R"({"record_type":"doc"})"},
        {R"({"a":1})", "p", "V", rec(R"({"a":1})", "q"), R"({"record_type":"doc","parent_uid":"q"})"},
        // Changed and new members in the new order; removed members are not listed.
        {R"({"a":1,"b":2,"gone":true})", std::nullopt, "V", rec(R"({"c":3,"b":2,"a":1.0})"),
         R"({"c":3,"a":1.0,"record_type":"doc"})"},
        // Member order alone is no change.
        {R"({"x":{"p":1,"q":2}})", std::nullopt, "V", rec(R"({"x":{"q":2,"p":1}})"), R"({"record_type":"doc"})"},
        // Either side not an object: no data member enters.
        {R"([1])", std::nullopt, "V", rec(R"({"a":1})"), R"({"record_type":"doc"})"},
        {"null", std::nullopt, "V", rec(R"({"a":1})"), R"({"record_type":"doc"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(to_compact(record_change_set(parse_strict(c.stored), c.stored_parent, c.stored_key, c.record)),
                  c.expected);
    }
}

TEST(SaveOutcome, JsonForms) {
    EXPECT_EQ(to_compact(SaveOutcome::queued().to_json()), R"({"status":"queued"})");
    EXPECT_EQ(to_compact(SaveOutcome::unchanged().to_json()), R"({"status":"unchanged"})");
    EXPECT_EQ(to_compact(SaveOutcome::local_only().to_json()), R"({"status":"local_only"})");
    // Only this outcome carries the size and the cap, so a caller can say by how much the record
    // is over: here by one byte.
    EXPECT_EQ(to_compact(SaveOutcome::too_large(250001).to_json()),
              R"({"status":"too_large","bytes":250001,"cap":250000})");
    ScopeSyncResult result;
    result.changed = 3;
    // Each entry puts its id in front of the members of its outcome, in the same object.
    result.results = {{"a", SaveOutcome::queued()}, {"b", SaveOutcome::too_large(300000)}};
    EXPECT_EQ(to_compact(result.to_json()),
              R"({"changed":3,"results":[{"id":"a","status":"queued"},{"id":"b","status":"too_large","bytes":300000,"cap":250000}]})");
}

TEST(RecordOpPayload, WrapsUpsertsAndNullsDeletes) {
    // The text is stored as it stands in the queue, so it is compared as a string. An upsert
    // always has both set and unset here, while a delete is the JSON text null.
    EXPECT_EQ(record_op_payload(RecordOp::Upsert, parse_strict(R"({"a":1})")), R"({"set":{"a":1},"unset":[]})");
    EXPECT_EQ(record_op_payload(RecordOp::Delete, Json(nullptr)), "null");
}

TEST(DeviceScope, PrefixIsExactAndCaseSensitive) {
    // The bare prefix already counts as a device scope; the colon is needed, so "deviceu1" does
    // not.
    EXPECT_TRUE(is_device_scope("device:"));
    EXPECT_TRUE(is_device_scope("device:u1"));
    EXPECT_FALSE(is_device_scope("Device:u1"));
    EXPECT_FALSE(is_device_scope("deviceu1"));
    EXPECT_FALSE(is_device_scope("personal:local"));
}

}  // namespace
}  // namespace zolvet::sync
