// The row format of query results: how each kind of database value is
// written as a JSON cell, shared by the engines' converters, and the one
// tagged form a parameter takes to be bound as bytes. Each function appends
// the cell's JSON text to `out`; pure, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace zolvet::db_common {

// 2^53 - 1: the largest integer a JSON reader keeps exactly.
inline constexpr std::int64_t kMaxSafeInteger = 9007199254740991;

void append_null_cell(std::string& out);
void append_bool_cell(std::string& out, bool value);
// A number within ±(2^53 - 1), else a string of the decimal digits.
void append_int64_cell(std::string& out, std::int64_t value);
void append_uint64_cell(std::string& out, std::uint64_t value);
// A number; NaN and the infinities are null. Whole values keep ".0".
void append_double_cell(std::string& out, double value);
// A JSON string; `text` must be valid UTF-8 (check first with is_valid_utf8).
void append_text_cell(std::string& out, std::string_view text);
// {"__type":"bytes","len":n,"b64":"..."}.
void append_bytes_cell(std::string& out, std::string_view bytes);
// A string when the bytes are UTF-8 without control characters other than
// tab, line feed and carriage return; else the bytes object.
void append_bytes_or_text_cell(std::string& out, std::string_view bytes);
// {"__undecoded":"<type name>"}.
void append_undecoded_cell(std::string& out, std::string_view type_name);

// An exact decimal: `digits` the unscaled magnitude (decimal digits, no
// sign), `scale` the number of digits after the point (negative: zeros
// not stored). 1250/2 -> "12.50", 1000/7 -> "1.000E-4" style beyond five
// leading zeros, 1/-20 -> "1e+20".
std::string format_decimal(std::string_view digits, std::int32_t scale, bool negative);

struct CivilDate {
    std::int32_t year;  // proleptic Gregorian, may be negative
    std::uint32_t month;
    std::uint32_t day;
};
struct TimeOfDay {
    std::uint32_t hour;
    std::uint32_t minute;
    std::uint32_t second;  // 60 for a leap second
    std::uint32_t nanosecond;
};
// Days since 1970-01-01 to a proleptic Gregorian date and back.
CivilDate civil_from_days(std::int64_t days);
std::int64_t days_from_civil(CivilDate date);

// Reading the text forms servers write for dates and times: `take_digits`
// takes exactly `width` digits (0: one to nine; more is a failure) from the
// front of `text`, `take_char` one given character; both leave `text` as it
// was when they fail.
bool take_digits(std::string_view& text, std::size_t width, std::uint32_t& value);
bool take_char(std::string_view& text, char c);

// YYYY-MM-DD; years outside 0..9999 signed with at least four digits.
std::string format_date(CivilDate date);
// HH:MM:SS[.mmm|.uuuuuu|.nnnnnnnnn].
std::string format_time(TimeOfDay time);
// "<date> <time>".
std::string format_datetime(CivilDate date, TimeOfDay time);
// An instant as RFC 3339 in UTC: "<date>T<time>+00:00".
std::string format_utc_instant(std::int64_t unix_seconds, std::uint32_t nanosecond);
// 8-4-4-4-12 lower-case hex; `bytes` must hold 16 bytes.
std::string format_uuid(std::span<const std::uint8_t, 16> bytes);

// A JSON document's text as the cell's value (its own JSON), or the
// undecoded marker with `type_name` when it does not parse.
void append_json_document_cell(std::string& out, std::string_view document, std::string_view type_name);
void append_int_array_cell(std::string& out, std::span<const std::int64_t> values);  // elements by the int64 rule
void append_text_array_cell(std::string& out, std::span<const std::string> values);

// The marker as a value.
Json db_cell_undecoded(std::string_view type_name);

// The bytes of {"__type":"bytes","b64":"<standard padded Base64>"} (other
// keys ignored); nothing for every other value.
std::optional<std::string> decode_bytes_param(const Json& value);

}  // namespace zolvet::db_common
