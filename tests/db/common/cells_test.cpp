/*
 * Checks how database values become JSON text and how tagged bytes come back. The append functions
 * write one JSON value to the end of a string, while the format functions return bare text without
 * quotes. Values that plain JSON would lose or distort change shape: large integers become
 * strings, non-finite floats become null, binary data becomes a tagged Base64 object, and
 * unreadable documents become an __undecoded marker.
 */
#include "db/common/cells.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>


namespace zolvet::db_common {
namespace {

// Starts from an empty string, so a comparison covers everything the call wrote, quotes included.
template <class F>
std::string cell(F append) {
    std::string out;
    append(out);
    return out;
}

TEST(Cells, IntegersBeyondTwoToThe53AreStrings) {
    struct Case {
        std::int64_t value;
        std::string_view expected;
    };
    // A reader that stores numbers as doubles rounds 2^53 + 1 to 2^53, so 2^53 itself is already
    // quoted and 2^53 - 1 is the last bare value. The int64 minimum has no positive counterpart,
    // so a range check that negates its input would overflow on it.
    constexpr Case kCases[] = {
        {9007199254740991, "9007199254740991"},
        {9007199254740992, R"("9007199254740992")"},
        {-9007199254740991, "-9007199254740991"},
        {-9007199254740992, R"("-9007199254740992")"},
        {std::numeric_limits<std::int64_t>::min(), R"("-9223372036854775808")"},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(cell([&](auto& o) { append_int64_cell(o, c.value); }), c.expected);
    }
    EXPECT_EQ(cell([](auto& o) { append_uint64_cell(o, std::numeric_limits<std::uint64_t>::max()); }),
              R"("18446744073709551615")");
}

TEST(Cells, FloatsAndText) {
    EXPECT_EQ(cell([](auto& o) { append_double_cell(o, std::nan("")); }), "null");
    EXPECT_EQ(cell([](auto& o) { append_double_cell(o, -INFINITY); }), "null");
    EXPECT_EQ(cell([](auto& o) { append_double_cell(o, 1.5); }), "1.5");
    EXPECT_EQ(cell([](auto& o) { append_double_cell(o, 3.0); }), "3.0");
    // Widening 0.1f to double exposes its rounding error, and the digits shown are those of the
    // widened value, not 0.1.
    EXPECT_EQ(cell([](auto& o) { append_double_cell(o, static_cast<double>(0.1f)); }), "0.10000000149011612");
    EXPECT_EQ(cell([](auto& o) { append_text_cell(o, "a\"\\\n\x01\x7f é"); }), "\"a\\\"\\\\\\n\\u0001\x7f é\"");
}

TEST(Cells, BytesAreTaggedOrTextWhenPossible) {
    // The explicit length is needed because a view made from the bare literal would stop at the
    // NUL and be empty.
    EXPECT_EQ(cell([](auto& o) { append_bytes_cell(o, std::string_view("\0", 1)); }),
              R"({"__type":"bytes","len":1,"b64":"AA=="})");
    EXPECT_EQ(cell([](auto& o) { append_bytes_or_text_cell(o, "h\xC3\xA9llo\n"); }), "\"h\xC3\xA9llo\\n\"");
    // 0xFF never occurs in UTF-8, so this input falls back to the tagged form.
    EXPECT_EQ(cell([](auto& o) { append_bytes_or_text_cell(o, "\xFF\xFE"); }),
              R"({"__type":"bytes","len":2,"b64":"//4="})");
    EXPECT_EQ(cell([](auto& o) { append_bytes_or_text_cell(o, "a\xC2\x85"); }),
              R"({"__type":"bytes","len":3,"b64":"YcKF"})") << "U+0085 is a control character";
    EXPECT_EQ(cell([](auto& o) { append_bytes_or_text_cell(o, ""); }), "\"\"");
    EXPECT_EQ(db_cell_undecoded("INTERVAL").dump(), R"({"__undecoded":"INTERVAL"})");
}

TEST(Cells, DecimalsKeepTheirScale) {
    struct Case {
        std::string_view digits;
        std::int32_t scale;
        bool negative;
        std::string_view expected;
    };
    // The value is digits times 10 to the power of -scale. Small values turn to exponent form once
    // the leading digit falls below 10^-6: "1" at scale 6 stays 0.000001, while "1000" at scale 10
    // leads with 10^(3-10) and gives 1.000E-7, trailing zeros kept.
    constexpr Case kCases[] = {
        {"1250", 2, false, "12.50"},         {"100", 0, false, "100"},          {"1000", 10, false, "1.000E-7"},
        {"1", 6, false, "0.000001"},         {"1", 7, false, "1E-7"},           {"5", 2, true, "-0.05"},
        {"1", -20, false, "1e+20"},          {"12", -3, false, "12000"},        {"0", 2, false, "0.00"},
        {"123456", 3, true, "-123.456"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(format_decimal(c.digits, c.scale, c.negative), c.expected);
    }
}

TEST(Cells, DatesAndTimes) {
    EXPECT_EQ(format_date({2024, 3, 1}), "2024-03-01");
    EXPECT_EQ(format_date({-44, 3, 15}), "-0044-03-15");
    EXPECT_EQ(format_date({12345, 1, 2}), "+12345-01-02");
    EXPECT_EQ(format_time({14, 5, 9, 0}), "14:05:09");
    // The last field is nanoseconds, printed with three, six or nine digits, whichever is the
    // shortest that loses nothing.
    EXPECT_EQ(format_time({14, 5, 9, 120'000'000}), "14:05:09.120");
    EXPECT_EQ(format_time({14, 5, 9, 120'500'000}), "14:05:09.120500");
    EXPECT_EQ(format_time({14, 5, 9, 1}), "14:05:09.000000001");
    EXPECT_EQ(format_time({23, 59, 60, 0}), "23:59:60");
    EXPECT_EQ(format_datetime({2024, 3, 1}, {14, 5, 9, 250'000'000}), "2024-03-01 14:05:09.250");
    // 2024-03-01T15:05:09+01:00
    EXPECT_EQ(format_utc_instant(1709301909, 0), "2024-03-01T14:05:09+00:00");
    // One second before the epoch must round down to the previous day; division that truncates
    // toward zero would leave a negative time of day.
    EXPECT_EQ(format_utc_instant(-1, 0), "1969-12-31T23:59:59+00:00");
    const std::uint8_t id[16] = {0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x12, 0xd3, 0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0x00};
    EXPECT_EQ(format_uuid(id), "123e4567-e89b-12d3-a456-426614174000");
}

TEST(Cells, JsonDocumentsAndArrays) {
    EXPECT_EQ(cell([](auto& o) { append_json_document_cell(o, R"({"b": 1, "a": [true]})", "JSON"); }),
              R"({"b":1,"a":[true]})");
    EXPECT_EQ(cell([](auto& o) { append_json_document_cell(o, "{", "JSONB"); }), R"({"__undecoded":"JSONB"})");
    // The second element is 2^53 + 1, so the quoting rule applies to each element separately.
    const std::int64_t ints[] = {1, 9007199254740993};
    EXPECT_EQ(cell([&](auto& o) { append_int_array_cell(o, ints); }), R"([1,"9007199254740993"])");
    const std::string texts[] = {"a", "b\""};
    EXPECT_EQ(cell([&](auto& o) { append_text_array_cell(o, texts); }), R"(["a","b\""])");
}

// A document holding long strings (a Base64 blob in a JSON column) comes
// out as the server's lenient reading, and one that is not JSON as undecoded.
TEST(Cells, JsonDocumentsWithLongStrings) {
    const std::string L(20'000, 'L');
    const std::string deep = std::string(200, '[') + "\"" + L + "\"" + std::string(200, ']');
    // The second document repeats its long key, the third holds an integer too large for 64 bits,
    // and the last nests 200 arrays around the string.
    const std::string documents[] = {
        R"({"blob":")" + L + R"(","n":1})",
        R"({")" + L + R"(":1,"b":2,")" + L + R"(":")" + L + R"(\u00e9"})",
        R"([")" + L + R"(",123456789012345678901234])",
        deep,
    };
    for (const std::string& document : documents) {
        EXPECT_EQ(cell([&](auto& o) { append_json_document_cell(o, document, "JSONB"); }),
                  to_compact(Json::parse(document, nullptr, /*allow_exceptions=*/false)));
    }
    // The bad escape \q comes after 20,000 valid characters, yet the output must be the marker
    // alone, with no part of the blob before it.
    EXPECT_EQ(cell([&](auto& o) { append_json_document_cell(o, R"({"blob":")" + L + R"(\q"})", "JSON"); }),
              R"({"__undecoded":"JSON"})");
}

TEST(BytesParam, OnlyTheExactTaggedFormDecodes) {
    EXPECT_EQ(decode_bytes_param(Json::parse(R"({"__type":"bytes","b64":"AP8="})")), std::string("\x00\xFF", 2));
    EXPECT_EQ(decode_bytes_param(Json::parse(R"({"__type":"bytes","len":0,"b64":""})")), std::string());
    // In "AB==" the B sets bits that the single decoded byte does not use, so it is refused
    // although "AA==" has the same shape.
    const char* refused[] = {
        R"({"__type":"bytes","b64":"AA"})",   R"({"__type":"BYTES","b64":"AA=="})", R"({"__type":"bytes","data":"AA=="})",
        R"({"__type":"bytes","b64":"AB=="})", R"({"__type":"bytes","b64":1})",      R"("AA==")",
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        // Refusal must differ from an empty string, which is the valid result for an empty b64
        // above.
        EXPECT_FALSE(decode_bytes_param(Json::parse(text)));
    }
}

}  // namespace
}  // namespace zolvet::db_common
