/*
 * Turns one field of a PostgreSQL result, sent in text or binary form, into a JSON cell appended
 * to the caller's string. The column's type name selects a Kind, and one large switch decodes the
 * bytes for it, with helpers for numbers, dates, decimals, byte strings and arrays. Decoders
 * report a malformed or unsupported value by returning false, and they append only once the whole
 * value has been checked. The entry point relies on that: after a false it writes the undecoded
 * cell to the same string, which must not already hold half a value. The OID table serves a
 * separate lookup from type OID to name.
 */
#include "db/postgres/cells.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/hex.h"
#include "core/utf8_check.h"
#include "db/common/cells.h"

namespace zolvet::db_postgres {
namespace {

using db_common::civil_from_days;
using db_common::days_from_civil;
using db_common::take_char;
using db_common::take_digits;

// Built-in types have fixed OIDs below 10000 (pg_type of the server release;
// catalog row types left out, pg_type names them). Sorted by OID.
struct BuiltinType {
    Oid oid;
    std::string_view name;
};
// clang-format off
constexpr BuiltinType kBuiltinTypes[] = {
    {16, "BOOL"}, {17, "BYTEA"}, {18, "CHAR"}, {19, "NAME"}, {20, "INT8"}, {21, "INT2"}, {22, "INT2VECTOR"},
    {23, "INT4"}, {24, "REGPROC"}, {25, "TEXT"}, {26, "OID"}, {27, "TID"}, {28, "XID"}, {29, "CID"},
    {30, "OIDVECTOR"}, {32, "PG_DDL_COMMAND"}, {114, "JSON"}, {142, "XML"}, {143, "XML[]"}, {194, "PG_NODE_TREE"},
    {199, "JSON[]"}, {269, "TABLE_AM_HANDLER"}, {271, "XID8[]"}, {325, "INDEX_AM_HANDLER"}, {600, "POINT"},
    {601, "LSEG"}, {602, "PATH"}, {603, "BOX"}, {604, "POLYGON"}, {628, "LINE"}, {629, "LINE[]"}, {650, "CIDR"},
    {651, "CIDR[]"}, {700, "FLOAT4"}, {701, "FLOAT8"}, {705, "UNKNOWN"}, {718, "CIRCLE"}, {719, "CIRCLE[]"},
    {774, "MACADDR8"}, {775, "MACADDR8[]"}, {790, "MONEY"}, {791, "MONEY[]"}, {829, "MACADDR"}, {869, "INET"},
    {1000, "BOOL[]"}, {1001, "BYTEA[]"}, {1002, "CHAR[]"}, {1003, "NAME[]"}, {1005, "INT2[]"}, {1006, "INT2VECTOR[]"},
    {1007, "INT4[]"}, {1008, "REGPROC[]"}, {1009, "TEXT[]"}, {1010, "TID[]"}, {1011, "XID[]"}, {1012, "CID[]"},
    {1013, "OIDVECTOR[]"}, {1014, "BPCHAR[]"}, {1015, "VARCHAR[]"}, {1016, "INT8[]"}, {1017, "POINT[]"},
    {1018, "LSEG[]"}, {1019, "PATH[]"}, {1020, "BOX[]"}, {1021, "FLOAT4[]"}, {1022, "FLOAT8[]"}, {1027, "POLYGON[]"},
    {1028, "OID[]"}, {1033, "ACLITEM"}, {1034, "ACLITEM[]"}, {1040, "MACADDR[]"}, {1041, "INET[]"}, {1042, "BPCHAR"},
    {1043, "VARCHAR"}, {1082, "DATE"}, {1083, "TIME"}, {1114, "TIMESTAMP"}, {1115, "TIMESTAMP[]"}, {1182, "DATE[]"},
    {1183, "TIME[]"}, {1184, "TIMESTAMPTZ"}, {1185, "TIMESTAMPTZ[]"}, {1186, "INTERVAL"}, {1187, "INTERVAL[]"},
    {1231, "NUMERIC[]"}, {1263, "CSTRING[]"}, {1266, "TIMETZ"}, {1270, "TIMETZ[]"}, {1560, "BIT"}, {1561, "BIT[]"},
    {1562, "VARBIT"}, {1563, "VARBIT[]"}, {1700, "NUMERIC"}, {1790, "REFCURSOR"}, {2201, "REFCURSOR[]"},
    {2202, "REGPROCEDURE"}, {2203, "REGOPER"}, {2204, "REGOPERATOR"}, {2205, "REGCLASS"}, {2206, "REGTYPE"},
    {2207, "REGPROCEDURE[]"}, {2208, "REGOPER[]"}, {2209, "REGOPERATOR[]"}, {2210, "REGCLASS[]"}, {2211, "REGTYPE[]"},
    {2249, "RECORD"}, {2275, "CSTRING"}, {2276, "ANY"}, {2277, "ANYARRAY"}, {2278, "VOID"}, {2279, "TRIGGER"},
    {2280, "LANGUAGE_HANDLER"}, {2281, "INTERNAL"}, {2283, "ANYELEMENT"}, {2287, "RECORD[]"}, {2776, "ANYNONARRAY"},
    {2949, "TXID_SNAPSHOT[]"}, {2950, "UUID"}, {2951, "UUID[]"}, {2970, "TXID_SNAPSHOT"}, {3115, "FDW_HANDLER"},
    {3220, "PG_LSN"}, {3221, "PG_LSN[]"}, {3310, "TSM_HANDLER"}, {3361, "PG_NDISTINCT"}, {3402, "PG_DEPENDENCIES"},
    {3500, "ANYENUM"}, {3614, "TSVECTOR"}, {3615, "TSQUERY"}, {3642, "GTSVECTOR"}, {3643, "TSVECTOR[]"},
    {3644, "GTSVECTOR[]"}, {3645, "TSQUERY[]"}, {3734, "REGCONFIG"}, {3735, "REGCONFIG[]"}, {3769, "REGDICTIONARY"},
    {3770, "REGDICTIONARY[]"}, {3802, "JSONB"}, {3807, "JSONB[]"}, {3831, "ANYRANGE"}, {3838, "EVENT_TRIGGER"},
    {3904, "INT4RANGE"}, {3905, "INT4RANGE[]"}, {3906, "NUMRANGE"}, {3907, "NUMRANGE[]"}, {3908, "TSRANGE"},
    {3909, "TSRANGE[]"}, {3910, "TSTZRANGE"}, {3911, "TSTZRANGE[]"}, {3912, "DATERANGE"}, {3913, "DATERANGE[]"},
    {3926, "INT8RANGE"}, {3927, "INT8RANGE[]"}, {4072, "JSONPATH"}, {4073, "JSONPATH[]"}, {4089, "REGNAMESPACE"},
    {4090, "REGNAMESPACE[]"}, {4096, "REGROLE"}, {4097, "REGROLE[]"}, {4191, "REGCOLLATION"},
    {4192, "REGCOLLATION[]"}, {4451, "INT4MULTIRANGE"}, {4532, "NUMMULTIRANGE"}, {4533, "TSMULTIRANGE"},
    {4534, "TSTZMULTIRANGE"}, {4535, "DATEMULTIRANGE"}, {4536, "INT8MULTIRANGE"}, {4537, "ANYMULTIRANGE"},
    {4538, "ANYCOMPATIBLEMULTIRANGE"}, {4600, "PG_BRIN_BLOOM_SUMMARY"}, {4601, "PG_BRIN_MINMAX_MULTI_SUMMARY"},
    {5017, "PG_MCV_LIST"}, {5038, "PG_SNAPSHOT"}, {5039, "PG_SNAPSHOT[]"}, {5069, "XID8"}, {5077, "ANYCOMPATIBLE"},
    {5078, "ANYCOMPATIBLEARRAY"}, {5079, "ANYCOMPATIBLENONARRAY"}, {5080, "ANYCOMPATIBLERANGE"},
    {6150, "INT4MULTIRANGE[]"}, {6151, "NUMMULTIRANGE[]"}, {6152, "TSMULTIRANGE[]"}, {6153, "TSTZMULTIRANGE[]"},
    {6155, "DATEMULTIRANGE[]"}, {6157, "INT8MULTIRANGE[]"},
};
// clang-format on
static_assert(std::is_sorted(std::begin(kBuiltinTypes), std::end(kBuiltinTypes),
                             [](const BuiltinType& a, const BuiltinType& b) { return a.oid < b.oid; }));

// Element OIDs a binary array must carry.
constexpr Oid kInt2 = 21, kInt4 = 23, kInt8 = 20, kText = 25, kName = 19, kBpchar = 1042, kVarchar = 1043;

// Days from 1970-01-01 to 2000-01-01, the server's epoch for dates and times.
constexpr std::int64_t kEpochDays = 10957;
// The same shift in seconds, 10957 * 86400 = 946684800, added to binary timestamps to reach Unix
// time.
constexpr std::int64_t kEpochSeconds = kEpochDays * 86400;
// Exclusive upper bound for a binary time of day, so 24:00:00, which is exactly this many
// microseconds, is refused just as in the text form.
constexpr std::int64_t kMicrosPerDay = 86'400'000'000;

// The decoders append_value can choose from. Several type names may share one kind, and Undecoded
// stands for each type that has no decoder here.
enum class Kind {
    Bool, Int2, Int4, Oid, Int8, Float4, Float8, Numeric, Date, Time, Timestamp,
    TimestampTz, Json, Jsonb, Uuid, Bytea, Int2Array, Int4Array, Int8Array, TextArray, Text, Undecoded,
};

// Matches the type name exactly, case included. A name not listed, such as MONEY, INTERVAL or
// BOOL[], ends as Undecoded, so a new type needs a line here as well as a case in append_value.
Kind kind_of(const ColumnType& type) {
    if (type.is_enum) return Kind::Text;  // a label, whatever the type is called
    std::string_view t = type.name;
    if (t == "INT4") return Kind::Int4;
    // citext is an extension's type: its catalog name may come as written or upper-cased.
    if (t == "TEXT" || t == "VARCHAR" || t == "BPCHAR" || t == "NAME" || t == "UNKNOWN" || t == "citext" ||
        t == "CITEXT") {
        return Kind::Text;
    }
    if (t == "INT8") return Kind::Int8;
    if (t == "BOOL") return Kind::Bool;
    if (t == "NUMERIC") return Kind::Numeric;
    if (t == "TIMESTAMPTZ") return Kind::TimestampTz;
    if (t == "TIMESTAMP") return Kind::Timestamp;
    if (t == "FLOAT8") return Kind::Float8;
    if (t == "INT2") return Kind::Int2;
    if (t == "DATE") return Kind::Date;
    if (t == "UUID") return Kind::Uuid;
    if (t == "JSONB") return Kind::Jsonb;
    if (t == "JSON") return Kind::Json;
    if (t == "FLOAT4") return Kind::Float4;
    if (t == "TIME") return Kind::Time;
    if (t == "BYTEA") return Kind::Bytea;
    if (t == "OID") return Kind::Oid;
    if (t == "INT4[]") return Kind::Int4Array;
    if (t == "INT8[]") return Kind::Int8Array;
    if (t == "INT2[]") return Kind::Int2Array;
    // The four share one reader, but their binary forms carry different element OIDs, so
    // text_array_element must know each name added here.
    if (t == "TEXT[]" || t == "NAME[]" || t == "BPCHAR[]" || t == "VARCHAR[]") return Kind::TextArray;
    return Kind::Undecoded;
}

// Expects one of the names kind_of maps to TextArray; TEXT[] is the fallthrough. The result
// matters only for binary values, because the text form carries no element OID.
Oid text_array_element(std::string_view type_name) {
    if (type_name == "NAME[]") return kName;
    if (type_name == "BPCHAR[]") return kBpchar;
    if (type_name == "VARCHAR[]") return kVarchar;
    return kText;
}

// Reads big-endian fields of a binary value, failing softly past its end.
class BinaryReader {
public:
    explicit BinaryReader(std::string_view bytes) : bytes_(bytes) {}

    // T must be an integer type. Floating values are taken as an unsigned integer of the same
    // width and bit-cast by the caller.
    template <class T>
    bool take(T& value) {
        using U = std::make_unsigned_t<T>;
        // The length is checked before anything changes, so a failed take leaves both the value
        // and the read position as they were.
        if (bytes_.size() < sizeof(T)) return false;
        U raw = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            // Building the number by shifts makes the result independent of the host's byte order:
            // 00 00 01 02 gives 258. The cast to unsigned char keeps a byte above 0x7F from being
            // sign-extended over the bits already read.
            raw = static_cast<U>((raw << 8) | static_cast<unsigned char>(bytes_[i]));
        }
        // The unsigned bits become the signed value here, so FF FF read as a 16-bit integer is -1.
        value = static_cast<T>(raw);
        bytes_.remove_prefix(sizeof(T));
        return true;
    }
    // The returned view points into the original bytes and is valid only as long as they are;
    // read_binary_array copies it for that reason.
    bool take_bytes(std::size_t size, std::string_view& out) {
        if (bytes_.size() < size) return false;
        out = bytes_.substr(0, size);
        bytes_.remove_prefix(size);
        return true;
    }
    bool at_end() const { return bytes_.empty(); }

private:
    // The part not read yet; each successful take shortens it from the front.
    std::string_view bytes_;
};

// A binary value that is exactly one T.
template <class T>
bool read_exact(std::string_view bytes, T& value) {
    BinaryReader reader(bytes);
    // Leftover bytes fail the read, so a value of the wrong width is refused rather than cut. The
    // output may already be written when this returns false.
    return reader.take(value) && reader.at_end();
}

// Accepts the text only if it is used up to its last character and fits T: "12a" stops early, and
// "70000" is out of range for a 16-bit integer. Leading spaces and a plus sign are refused by
// from_chars, which also ignores the locale.
template <class T>
bool parse_number(std::string_view text, T& value) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && ec == std::errc{} && end == text.data() + text.size();
}

// The server's words for the special floating values; anything else must be
// a number in full.
template <class F>
bool parse_float(std::string_view text, F& value) {
    constexpr F kInfinity = std::numeric_limits<F>::infinity();
    if (text == "NaN") value = std::numeric_limits<F>::quiet_NaN();
    else if (text == "Infinity") value = kInfinity;
    else if (text == "-Infinity") value = -kInfinity;
    else return parse_number(text, value);
    return true;
}

// Division rounding toward minus infinity, for moments before an epoch: floor_div(-1, 86400) is
// -1, where plain division gives 0. The callers pass positive constant divisors.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Gregorian rule: 2000 is a leap year, 1900 is not. It also holds for year 0 and negative years,
// since a zero remainder does not depend on the sign.
bool is_leap(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// The month must be 1 to 12, as it indexes the table without a check; apply_era tests it first.
std::uint32_t days_in_month(std::int64_t year, std::uint32_t month) {
    constexpr std::uint32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// ---- The text forms the server writes with DateStyle ISO ----


// A trailing " BC" turns the written year into the proleptic one (1 BC is year 0).
void take_era(std::string_view& text, bool& bc) {
    // The era is the last thing in the text, after the time and offset too, so callers strip it
    // before they read from the front.
    bc = text.size() >= 3 && text.substr(text.size() - 3) == " BC";
    if (bc) text.remove_suffix(3);
}

// "YYYY-MM-DD" (more year digits past 9999); the era is applied by the caller.
bool take_date(std::string_view& text, db_common::CivilDate& date) {
    // The year has no fixed width, so its digits are counted first and the count is handed to
    // take_digits.
    std::size_t n = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
    // Nine digits at most keep the year within a signed 32-bit integer; fewer than four is not the
    // padded form the server writes.
    if (n < 4 || n > 9) return false;
    std::uint32_t year = 0, month = 0, day = 0;
    if (!take_digits(text, n, year) || !take_char(text, '-') || !take_digits(text, 2, month) || !take_char(text, '-') ||
        !take_digits(text, 2, day)) {
        return false;
    }
    // Month and day are not yet range-checked here. Callers must pass the date through apply_era
    // before using it.
    date = {static_cast<std::int32_t>(year), month, day};
    return true;
}

// Applies the era and then validates month and day; both text readers end with it.
bool apply_era(db_common::CivilDate& date, bool bc) {
    if (bc) {
        // There is no year 0 BC, so that input is refused.
        if (date.year < 1) return false;
        // 44 BC becomes year -43.
        date.year = 1 - date.year;
    }
    // The day is checked against the converted year, because leap years follow that count: 29
    // February of 1 BC is valid as year 0, though year 1 has no such day. The month test must stay
    // ahead of days_in_month.
    return date.month >= 1 && date.month <= 12 && date.day >= 1 && date.day <= days_in_month(date.year, date.month);
}

// "HH:MM:SS[.fraction]" within one day (the server's 24:00:00 is not a time of day).
bool take_time(std::string_view& text, db_common::TimeOfDay& time) {
    // Clears the nanoseconds as well, so a time without a fraction does not keep an earlier value.
    time = {};
    if (!take_digits(text, 2, time.hour) || !take_char(text, ':') || !take_digits(text, 2, time.minute) ||
        !take_char(text, ':') || !take_digits(text, 2, time.second)) {
        return false;
    }
    if (take_char(text, '.')) {
        std::size_t n = 0;
        while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
        std::uint32_t fraction = 0;
        // More than nine digits would go past nanoseconds and could overflow the 32-bit fraction.
        if (n > 9 || !take_digits(text, n, fraction)) return false;
        // Scales the written digits up to nanoseconds: ".5" is read as 5 with n = 1, and eight
        // multiplications make it 500000000.
        for (std::size_t i = n; i < 9; ++i) fraction *= 10;
        time.nanosecond = fraction;
    }
    return time.hour < 24 && time.minute < 60 && time.second < 60;
}

// "+HH[:MM[:SS]]" or "-...", in seconds east of UTC.
bool take_offset(std::string_view& text, std::int64_t& seconds) {
    if (text.empty() || (text.front() != '+' && text.front() != '-')) return false;
    // The sign is kept aside and applied to the finished sum, so it covers minutes and seconds
    // too: "-03:30" is -(10800 + 1800) = -12600.
    const bool negative = text.front() == '-';
    text.remove_prefix(1);
    std::uint32_t hours = 0, minutes = 0, secs = 0;
    if (!take_digits(text, 2, hours)) return false;
    if (take_char(text, ':')) {
        if (!take_digits(text, 2, minutes)) return false;
        // Seconds are looked for only after minutes; whatever follows the offset stays in the text
        // for the caller to refuse.
        if (take_char(text, ':') && !take_digits(text, 2, secs)) return false;
    }
    if (minutes > 59 || secs > 59) return false;
    seconds = static_cast<std::int64_t>(hours * 3600 + minutes * 60 + secs);
    if (negative) seconds = -seconds;
    return true;
}

bool text_date(std::string_view text, db_common::CivilDate& date) {
    bool bc = false;
    take_era(text, bc);
    // The text must be used up after the date. "infinity" already fails in take_date, which wants
    // digits first, and so becomes an undecoded cell.
    return take_date(text, date) && text.empty() && apply_era(date, bc);
}

bool text_time(std::string_view text, db_common::TimeOfDay& time) { return take_time(text, time) && text.empty(); }

// A non-null offset makes the zone offset mandatory; with null, a trailing offset is left over and
// fails the final empty check. The date and time stay as written, and the caller subtracts the
// offset.
bool text_timestamp(std::string_view text, db_common::CivilDate& date, db_common::TimeOfDay& time,
                    std::int64_t* offset) {
    bool bc = false;
    // The era goes first because it stands behind the offset, as in "0044-03-15 12:00:00+00 BC".
    take_era(text, bc);
    if (!take_date(text, date) || !take_char(text, ' ') || !take_time(text, time)) return false;
    if (offset && !take_offset(text, *offset)) return false;
    return text.empty() && apply_era(date, bc);
}

// ---- Exact decimals ----

// "[-]digits[.digits]"; the server's NaN and infinities are no decimal.
bool append_text_numeric(std::string& out, std::string_view text) {
    bool negative = take_char(text, '-');
    std::size_t point = text.find('.');
    std::string_view whole = text.substr(0, point);
    std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    auto all_digits = [](std::string_view s) {
        return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // This also turns away "NaN" and "Infinity", whose letters are not digits.
    if (whole.empty() || !all_digits(whole) || !all_digits(fraction)) return false;
    // Separates "12." from "12": both have an empty fraction, but only the second is accepted.
    if (point != std::string_view::npos && fraction.empty()) return false;
    std::string digits;
    digits.reserve(whole.size() + fraction.size());
    // The digits are joined without the point, and the fraction's length becomes the scale:
    // "12.30" is passed on as "1230" with scale 2, so trailing zeros survive.
    digits.append(whole).append(fraction);
    out.push_back('"');
    out += db_common::format_decimal(digits, static_cast<std::int32_t>(fraction.size()), negative);
    out.push_back('"');
    return true;
}

// The binary form: digit count, weight of the first base-10000 digit, sign
// word, display scale, then the digits. Written as the server writes its
// text: every whole digit, and exactly `dscale` digits after the point.
bool append_binary_numeric(std::string& out, std::string_view bytes) {
    constexpr std::uint16_t kPositive = 0x0000, kNegative = 0x4000;
    BinaryReader reader(bytes);
    std::int16_t count = 0, weight = 0;
    std::uint16_t sign = 0, dscale = 0;
    if (!reader.take(count) || !reader.take(weight) || !reader.take(sign) || !reader.take(dscale)) return false;
    // NaN (0xC000) and the infinities (0xD000, 0xF000) are no decimal.
    if ((sign != kPositive && sign != kNegative) || count < 0 || dscale > 0x3FFF) return false;
    // The count was found non-negative above; a negative one would turn into a huge size here.
    std::vector<std::uint16_t> groups(static_cast<std::size_t>(count));
    for (auto& group : groups) {
        std::int16_t value = 0;
        if (!reader.take(value) || value < 0 || value > 9999) return false;
        group = static_cast<std::uint16_t>(value);
    }
    if (!reader.at_end()) return false;
    // Looks a base-10000 digit up by its power and gives 0 for those the value does not carry.
    // With weight 1 and groups {1, 2345}, power 1 gives 1 and power 0 gives 2345, which is 12345.
    auto group_at = [&](std::int64_t power) -> std::uint16_t {  // digit of 10000^power
        std::int64_t index = weight - power;
        return index >= 0 && index < count ? groups[static_cast<std::size_t>(index)] : 0;
    };
    std::string digits;
    auto append_group = [&](std::uint16_t group) {
        char four[4] = {static_cast<char>('0' + group / 1000), static_cast<char>('0' + group / 100 % 10),
                        static_cast<char>('0' + group / 10 % 10), static_cast<char>('0' + group % 10)};
        // Each group fills four places, zeros included: 5 must become "0005", or the digits after
        // it would shift.
        digits.append(four, 4);
    };
    // Starts at power 0 at the least, so a pure fraction still gets a whole part of "0000". The
    // digits may therefore begin with zeros: 12345 yields "00012345".
    for (std::int64_t power = std::max<std::int64_t>(weight, 0); power >= 0; --power) append_group(group_at(power));
    const std::size_t whole_size = digits.size();
    // Adds whole groups until the display scale is covered. For 12.345 with scale 3, the groups 12
    // and 3450 at weight 0 give "0012" and then "3450".
    for (std::int64_t power = -1; static_cast<std::int64_t>(digits.size() - whole_size) < dscale; --power) {
        append_group(group_at(power));
    }
    // The last group may reach past the display scale; in the example above the cut leaves
    // "0012345", read with scale 3.
    digits.resize(whole_size + dscale);
    out.push_back('"');
    out += db_common::format_decimal(digits, dscale, sign == kNegative);
    out.push_back('"');
    return true;
}

// ---- Byte strings ----

// bytea_output "hex" ("\x..."), or the older "escape" form (backslash-octal).
bool decode_text_bytea(std::string_view text, std::string& bytes) {
    if (text.starts_with("\\x")) {
        HexDecoded decoded = try_decode_hex(text.substr(2));
        if (!decoded.ok) return false;
        // bytes_or_error holds the bytes only after the ok test.
        bytes = std::move(decoded.bytes_or_error);
        return true;
    }
    bytes.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            bytes.push_back(text[i]);
        } else if (i + 1 < text.size() && text[i + 1] == '\\') {
            // In the escape form a doubled backslash stands for one backslash byte.
            bytes.push_back('\\');
            ++i;
        } else {
            // All three octal digits must lie within the text, so a cut-off escape at the end is
            // refused.
            if (i + 3 >= text.size()) return false;
            int value = 0;
            for (std::size_t k = 1; k <= 3; ++k) {
                char c = text[i + k];
                if (c < '0' || c > '7') return false;
                value = value * 8 + (c - '0');
            }
            // Three octal digits reach 511, more than a byte holds: "\101" is 65, while "\400"
            // would be 256.
            if (value > 0xFF) return false;
            bytes.push_back(static_cast<char>(value));
            // Skips the three digits; the loop's own step passes the backslash.
            i += 3;
        }
    }
    return true;
}

// ---- Arrays ----

using Elements = std::vector<std::optional<std::string>>;  // nullopt: a NULL element

// The binary array form: dimensions, a has-nulls flag, the element OID, each
// dimension's size and lower bound, then each element's length (-1: NULL)
// and bytes. Only one-dimensional arrays (or empty ones) of `element` are read.
bool read_binary_array(std::string_view bytes, Oid element, Elements& elements) {
    BinaryReader reader(bytes);
    std::int32_t dimensions = 0, has_nulls = 0;
    std::uint32_t element_oid = 0;
    // The null flag is read only to move past it, since NULL elements show in their own lengths.
    if (!reader.take(dimensions) || !reader.take(has_nulls) || !reader.take(element_oid)) return false;
    // A different element type could have another width or encoding, so its bytes must not be read
    // as the expected one.
    if (element_oid != element) return false;
    // An empty array has zero dimensions and ends after this header. The elements are left as
    // passed in, and both users of read_elements pass an empty vector.
    if (dimensions == 0) return reader.at_end();
    std::int32_t size = 0, lower_bound = 0;
    // The lower bound is read to reach the elements and then dropped, so the JSON array does not
    // show custom subscripts.
    if (dimensions != 1 || !reader.take(size) || !reader.take(lower_bound) || size < 0) return false;
    elements.clear();
    for (std::int32_t i = 0; i < size; ++i) {
        std::int32_t length = 0;
        if (!reader.take(length)) return false;
        // A NULL has no bytes after its length. Other negative lengths are refused below, before
        // the conversion to an unsigned size.
        if (length == -1) {
            elements.emplace_back();
            continue;
        }
        std::string_view value;
        if (length < 0 || !reader.take_bytes(static_cast<std::size_t>(length), value)) return false;
        elements.emplace_back(std::string(value));
    }
    return reader.at_end();
}

bool is_array_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

void skip_space(std::string_view& text) {
    while (!text.empty() && is_array_space(text.front())) text.remove_prefix(1);
}

// The text array form, one dimension: an optional "[lo:hi]=" decoration,
// then "{a,"b c",NULL}" with double quotes and backslash escapes; an
// unquoted NULL (any case) is a NULL element.
bool read_text_array(std::string_view text, Elements& elements) {
    elements.clear();
    // The decoration appears when subscripts do not start at 1, as in "[2:4]={7,8,9}"; the bounds
    // are skipped unread, as in the binary form.
    if (take_char(text, '[')) {
        std::size_t close = text.find(']');
        if (close == std::string_view::npos) return false;
        text.remove_prefix(close + 1);
        if (!take_char(text, '=')) return false;  // a second "[..]" is a second dimension
    }
    skip_space(text);
    if (!take_char(text, '{')) return false;
    skip_space(text);
    // The empty array needs its own exit, because the loop below requires at least one element and
    // refuses an empty unquoted one.
    if (take_char(text, '}')) {
        skip_space(text);
        return text.empty();
    }
    for (;;) {
        skip_space(text);
        std::string value;
        bool quoted = false, escaped = false;
        if (take_char(text, '"')) {
            quoted = true;
            for (;;) {
                if (text.empty()) return false;
                char c = text.front();
                text.remove_prefix(1);
                if (c == '"') break;
                // The character after a backslash is taken literally, so an escaped quote does not
                // end the element.
                if (c == '\\') {
                    if (text.empty()) return false;
                    c = text.front();
                    text.remove_prefix(1);
                }
                value.push_back(c);
            }
            // Spaces between the closing quote and the comma or brace are not part of the value.
            skip_space(text);
        } else {
            // Trailing plain spaces are cut while inner and escaped ones stay: for "a b  ," the
            // value grows to five characters but kept stops at 3, giving "a b".
            std::size_t kept = 0;  // length up to the last escaped or non-space character
            for (;;) {
                if (text.empty()) return false;
                char c = text.front();
                if (c == ',' || c == '}') break;
                if (c == '{' || c == '"') return false;  // nested arrays and stray quotes
                text.remove_prefix(1);
                if (c == '\\') {
                    if (text.empty()) return false;
                    value.push_back(text.front());
                    text.remove_prefix(1);
                    escaped = true;
                    kept = value.size();
                    continue;
                }
                value.push_back(c);
                if (!is_array_space(c)) kept = value.size();
            }
            value.resize(kept);
            // Refuses gaps such as "{a,,b}" or "{a,}". An empty string is valid only in quotes,
            // and that branch does not come here.
            if (value.empty()) return false;
        }
        // Quotes or a backslash mark the word as ordinary text, so "NULL" in quotes stays a
        // four-letter string.
        const bool is_null = !quoted && !escaped && value.size() == 4 &&
                             std::equal(value.begin(), value.end(), "NULL",
                                        [](char a, char b) { return (a >= 'a' && a <= 'z' ? a - 32 : a) == b; });
        if (is_null)
            elements.emplace_back();
        else
            elements.emplace_back(std::move(value));
        // After a comma another element must follow. Otherwise the brace has to close the array,
        // with nothing but spaces behind it.
        if (take_char(text, ',')) continue;
        if (!take_char(text, '}')) return false;
        skip_space(text);
        return text.empty();
    }
}

// The expected element OID checks binary values only; the text form has nothing to compare it
// with.
bool read_elements(std::string_view bytes, bool binary, Oid element, Elements& elements) {
    return binary ? read_binary_array(bytes, element, elements) : read_text_array(bytes, elements);
}

// Collects every number before writing, so one bad element leaves the output untouched and makes
// the whole array undecoded.
bool append_int_array(std::string& out, std::string_view bytes, bool binary, Oid element) {
    Elements elements;
    if (!read_elements(bytes, binary, element, elements)) return false;
    std::vector<std::int64_t> values;
    values.reserve(elements.size());
    for (const auto& item : elements) {
        if (!item) return false;  // a NULL element has no number
        std::int64_t value = 0;
        bool ok = false;
        // Each element is read at its own width and then widened to 64 bits. Reading a two-byte
        // element straight into the 64-bit value would fail the exact-length check.
        if (element == kInt2) {
            std::int16_t v = 0;
            ok = binary ? read_exact(*item, v) : parse_number(*item, v);
            value = v;
        } else if (element == kInt4) {
            std::int32_t v = 0;
            ok = binary ? read_exact(*item, v) : parse_number(*item, v);
            value = v;
        } else {
            ok = binary ? read_exact(*item, value) : parse_number(*item, value);
        }
        if (!ok) return false;
        values.push_back(value);
    }
    db_common::append_int_array_cell(out, values);
    return true;
}

bool append_text_array(std::string& out, std::string_view bytes, bool binary, Oid element) {
    Elements elements;
    if (!read_elements(bytes, binary, element, elements)) return false;
    std::vector<std::string> values;
    values.reserve(elements.size());
    for (auto& item : elements) {
        // JSON text must be valid UTF-8, so one invalid element gives up the whole array, as does
        // a NULL.
        if (!item || !is_valid_utf8(*item)) return false;
        values.push_back(std::move(*item));
    }
    db_common::append_text_array_cell(out, values);
    return true;
}

// ---- One value ----

template <class T>
bool read_integer(std::string_view bytes, bool binary, T& value) {
    return binary ? read_exact(bytes, value) : parse_number(bytes, value);
}

// Decodes one non-null value. False means it could not be read and nothing was appended. The type
// name is used for the JSON cells and to pick the element type of text arrays.
bool append_value(std::string& out, std::string_view bytes, bool binary, Kind kind, std::string_view type_name) {
    switch (kind) {
        case Kind::Bool: {
            if (binary) {
                if (bytes.size() != 1 || static_cast<unsigned char>(bytes[0]) > 1) return false;
                db_common::append_bool_cell(out, bytes[0] == 1);
                return true;
            }
            // The server writes booleans in text form as the single letters t and f.
            if (bytes != "t" && bytes != "f") return false;
            db_common::append_bool_cell(out, bytes == "t");
            return true;
        }
        case Kind::Int2: {
            std::int16_t v = 0;
            if (!read_integer(bytes, binary, v)) return false;
            db_common::append_int64_cell(out, v);
            return true;
        }
        case Kind::Int4: {
            std::int32_t v = 0;
            if (!read_integer(bytes, binary, v)) return false;
            db_common::append_int64_cell(out, v);
            return true;
        }
        case Kind::Oid: {
            // OIDs are unsigned: those from 2147483648 up would not fit the signed 32-bit type
            // used for INT4.
            std::uint32_t v = 0;
            if (!read_integer(bytes, binary, v)) return false;
            db_common::append_uint64_cell(out, v);
            return true;
        }
        case Kind::Int8: {
            std::int64_t v = 0;
            if (!read_integer(bytes, binary, v)) return false;
            db_common::append_int64_cell(out, v);
            return true;
        }
        case Kind::Float4: {
            float v = 0;
            if (binary) {
                // Read as an integer first to put the bytes in host order, then reinterpreted bit
                // for bit: 0x3F800000 is 1.0.
                std::uint32_t raw = 0;
                if (!read_exact(bytes, raw)) return false;
                v = std::bit_cast<float>(raw);
            } else if (!parse_float(bytes, v)) {
                return false;
            }
            db_common::append_double_cell(out, static_cast<double>(v));
            return true;
        }
        case Kind::Float8: {
            double v = 0;
            if (binary) {
                std::uint64_t raw = 0;
                if (!read_exact(bytes, raw)) return false;
                v = std::bit_cast<double>(raw);
            } else if (!parse_float(bytes, v)) {
                return false;
            }
            db_common::append_double_cell(out, v);
            return true;
        }
        // Both functions write the surrounding quotes themselves, so the decimal travels as a JSON
        // string and its digits do not pass through a double.
        case Kind::Numeric: return binary ? append_binary_numeric(out, bytes) : append_text_numeric(out, bytes);
        case Kind::Date: {
            db_common::CivilDate date{};
            if (binary) {
                std::int32_t days = 0;
                if (!read_exact(bytes, days)) return false;
                // The extreme values are -infinity and infinity: no date.
                if (days == std::numeric_limits<std::int32_t>::min() ||
                    days == std::numeric_limits<std::int32_t>::max()) {
                    return false;
                }
                // The sum is formed in 64 bits because kEpochDays is, so days near the 32-bit
                // limit do not overflow. Day 0 maps to 10957, which is 2000-01-01.
                date = civil_from_days(days + kEpochDays);
            } else if (!text_date(bytes, date)) {
                return false;
            }
            out.push_back('"');
            out += db_common::format_date(date);
            out.push_back('"');
            return true;
        }
        case Kind::Time: {
            db_common::TimeOfDay time{};
            if (binary) {
                std::int64_t micros = 0;
                if (!read_exact(bytes, micros) || micros < 0 || micros >= kMicrosPerDay) return false;
                const std::int64_t seconds = micros / 1'000'000;
                // For example, 45296500000 microseconds are 45296 seconds, or 12:34:56, and the
                // remaining 500000 microseconds become 500000000 nanoseconds.
                time = {static_cast<std::uint32_t>(seconds / 3600), static_cast<std::uint32_t>(seconds / 60 % 60),
                        static_cast<std::uint32_t>(seconds % 60),
                        static_cast<std::uint32_t>(micros % 1'000'000 * 1000)};
            } else if (!text_time(bytes, time)) {
                return false;
            }
            out.push_back('"');
            out += db_common::format_time(time);
            out.push_back('"');
            return true;
        }
        case Kind::Timestamp:
        case Kind::TimestampTz: {
            // Both formats are reduced to these two values before formatting. For a plain
            // timestamp the wall-clock reading is counted as if it were UTC, which shifts nothing
            // because it is turned back the same way.
            std::int64_t unix_seconds = 0;
            std::uint32_t nanosecond = 0;
            if (binary) {
                std::int64_t micros = 0;
                if (!read_exact(bytes, micros)) return false;
                if (micros == std::numeric_limits<std::int64_t>::min() ||
                    micros == std::numeric_limits<std::int64_t>::max()) {
                    return false;  // -infinity, infinity
                }
                // Rounds down so that the sub-second part stays positive before 2000: -1
                // microsecond gives second 946684799 with 999999 microseconds, the last instant of
                // 1999.
                unix_seconds = floor_div(micros, 1'000'000) + kEpochSeconds;
                std::int64_t sub_second = micros % 1'000'000;  // as micros - floor * 10^6, without its overflow
                if (sub_second < 0) sub_second += 1'000'000;
                nanosecond = static_cast<std::uint32_t>(sub_second * 1000);
            } else {
                db_common::CivilDate date{};
                db_common::TimeOfDay time{};
                std::int64_t offset = 0;
                if (!text_timestamp(bytes, date, time, kind == Kind::TimestampTz ? &offset : nullptr)) return false;
                // Subtracting the offset gives UTC: 12:00:00+02 has offset 7200 and becomes
                // 10:00:00. The offset stays 0 for a plain timestamp.
                unix_seconds =
                    days_from_civil(date) * 86400 + time.hour * 3600 + time.minute * 60 + time.second - offset;
                nanosecond = time.nanosecond;
            }
            out.push_back('"');
            if (kind == Kind::TimestampTz) {
                out += db_common::format_utc_instant(unix_seconds, nanosecond);
            } else {
                // Rounding down keeps the rest within 0 to 86399 before 1970 as well: second -1 is
                // day -1 with rest 86399, or 23:59:59.
                const std::int64_t days = floor_div(unix_seconds, 86400);
                const std::int64_t rest = unix_seconds - days * 86400;
                out += db_common::format_datetime(
                    civil_from_days(days),
                    {static_cast<std::uint32_t>(rest / 3600), static_cast<std::uint32_t>(rest / 60 % 60),
                     static_cast<std::uint32_t>(rest % 60), nanosecond});
            }
            out.push_back('"');
            return true;
        }
        // The binary form of json is the same text as its text form, so the format flag is not
        // consulted.
        case Kind::Json: db_common::append_json_document_cell(out, bytes, type_name); return true;
        case Kind::Jsonb: {
            // The binary form is a version byte (1) before the document's text.
            if (binary) {
                if (bytes.empty() || bytes[0] != 1) return false;
                bytes.remove_prefix(1);
            }
            db_common::append_json_document_cell(out, bytes, type_name);
            return true;
        }
        case Kind::Uuid: {
            std::array<std::uint8_t, 16> raw{};
            if (binary) {
                if (bytes.size() != raw.size()) return false;
                std::memcpy(raw.data(), bytes.data(), raw.size());
            } else {
                // The text form is 32 hex digits and four hyphens at fixed places; the hyphens are
                // checked and dropped, and the rest must decode to 16 bytes.
                if (bytes.size() != 36) return false;
                std::string hex;
                for (std::size_t i = 0; i < bytes.size(); ++i) {
                    if (i == 8 || i == 13 || i == 18 || i == 23) {
                        if (bytes[i] != '-') return false;
                    } else {
                        hex.push_back(bytes[i]);
                    }
                }
                HexDecoded decoded = try_decode_hex(hex);
                if (!decoded.ok || decoded.bytes_or_error.size() != raw.size()) return false;
                std::memcpy(raw.data(), decoded.bytes_or_error.data(), raw.size());
            }
            out.push_back('"');
            out += db_common::format_uuid(raw);
            out.push_back('"');
            return true;
        }
        case Kind::Bytea: {
            if (binary) {
                // Binary bytea is the raw content, so any byte sequence is accepted, the empty one
                // included.
                db_common::append_bytes_cell(out, bytes);
                return true;
            }
            std::string decoded;
            if (!decode_text_bytea(bytes, decoded)) return false;
            db_common::append_bytes_cell(out, decoded);
            return true;
        }
        case Kind::Int2Array: return append_int_array(out, bytes, binary, kInt2);
        case Kind::Int4Array: return append_int_array(out, bytes, binary, kInt4);
        case Kind::Int8Array: return append_int_array(out, bytes, binary, kInt8);
        case Kind::TextArray: return append_text_array(out, bytes, binary, text_array_element(type_name));
        case Kind::Text: {
            // The binary form of text-like types and enumerations is their text.
            if (!is_valid_utf8(bytes)) return false;
            db_common::append_text_cell(out, bytes);
            return true;
        }
        case Kind::Undecoded: return false;
    }
    return false;
}

}  // namespace

void postgres_cell_to_json(std::string& out, const PGresult* result, int row, int column, const ColumnType& type) {
    // Tested first because libpq returns an empty string for a NULL, which would otherwise look
    // like an empty value.
    if (PQgetisnull(result, row, column)) return db_common::append_null_cell(out);
    // The length comes from libpq rather than a terminator, since binary values may contain zero
    // bytes. The view points into the result, which must stay uncleared during the call.
    const std::string_view bytes(PQgetvalue(result, row, column),
                                 static_cast<std::size_t>(PQgetlength(result, row, column)));
    // Format code 1 means binary and applies to the whole column, so the same type may arrive in
    // either form.
    if (!append_value(out, bytes, PQfformat(result, column) == 1, kind_of(type), type.name)) {
        db_common::append_undecoded_cell(out, type.name);
    }
}

std::optional<std::string> builtin_type_name(Oid oid) {
    // The binary search depends on the table's order, which the static_assert enforces at compile
    // time.
    auto it = std::lower_bound(std::begin(kBuiltinTypes), std::end(kBuiltinTypes), oid,
                               [](const BuiltinType& entry, Oid wanted) { return entry.oid < wanted; });
    // The search stops at the first entry not below the wanted OID, which may be another type: 31
    // lands on the entry for 32. The equality test turns that into no name.
    if (it == std::end(kBuiltinTypes) || it->oid != oid) return std::nullopt;
    return std::string(it->name);
}

}  // namespace zolvet::db_postgres
