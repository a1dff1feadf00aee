#include "core/json_canonical.h"

#include <gtest/gtest.h>

#include <limits>

namespace zolvet {
namespace {

TEST(CanonicalJson, SortsMembersByBytesAtEveryDepth) {
    Json v = parse_strict(R"({"b":1,"a":{"ab":1,"a":2,"B":3},"B":[{"y":1,"x":2}],"é":0,"z":0})");
    EXPECT_EQ(canonical_json(v), R"({"B":[{"x":2,"y":1}],"a":{"B":3,"a":2,"ab":1},"b":1,"z":0,"é":0})");
    EXPECT_EQ(compact_json(v), R"({"b":1,"a":{"ab":1,"a":2,"B":3},"B":[{"y":1,"x":2}],"é":0,"z":0})");
}

TEST(CanonicalJson, EscapesOnlyWhatTheFormNames) {
    Json s = std::string("q\"b\\ \b\t\n\f\r \x01\x1f / \x7f é");
    EXPECT_EQ(canonical_json(s), "\"q\\\"b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f / \x7f é\"");
    // Bytes that are not UTF-8 are copied, never a failure.
    EXPECT_EQ(canonical_json(Json(std::string("\xff\xfe"))), "\"\xff\xfe\"");
}

TEST(CanonicalJson, NumbersInShortestRoundTripForm) {
    struct Case {
        Json value;
        std::string_view text;
    };
    const Case cases[] = {
        {Json(0), "0"},
        {Json(-7), "-7"},
        {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {Json(0.5), "0.5"},
        {Json(100.0), "100.0"},
        {Json(0.0), "0.0"},
        {Json(-0.0), "-0.0"},
        {Json(1e21), "1e21"},
        {Json(1.5e-7), "1.5e-7"},
        {Json(1e16), "1e16"},
        {Json(1e15), "1000000000000000.0"},
        {Json(123456.789), "123456.789"},
        {Json(0.00001), "0.00001"},
        {Json(0.000001), "1e-6"},
        {Json(-2.5e300), "-2.5e300"},
        {Json(0.1 + 0.2), "0.30000000000000004"},
        {Json(5e-324), "5e-324"},
        {Json(std::numeric_limits<double>::quiet_NaN()), "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(canonical_json(c.value), c.text);
    }
}

TEST(CanonicalJson, WritesIntoWipingBuffer) {
    SecretText out;
    write_compact_json(parse_strict(R"({"k":[true,false,null]})"), out);
    EXPECT_EQ(as_view(out), R"({"k":[true,false,null]})");
}

}  // namespace
}  // namespace zolvet
