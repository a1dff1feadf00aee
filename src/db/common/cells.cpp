/*
 * Turns database values into JSON text by appending to a string the caller owns. Compound cells
 * are built from the simple ones: arrays go through the integer and text writers, and raw bytes
 * are tested first and then written as text or as a tagged object. No writer puts a separator
 * after its cell, so that is left to the caller. Decimals, dates, times and UUIDs come back as
 * bare strings, which need a text cell around them to become JSON strings.
 */
#include "db/common/cells.h"

#include "core/clock.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/json_lenient.h"
#include "core/utf8_check.h"
#include "core/white_space.h"

namespace zolvet::db_common {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_integer(std::string& out, auto value) {
    // The longest 64-bit values, -9223372036854775808 and 18446744073709551615, take 20
    // characters, so the conversion cannot run out of room and ec needs no check.
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, end);
}

void append_quoted_integer(std::string& out, auto value) {
    out.push_back('"');
    append_integer(out, value);
    out.push_back('"');
}

// Control characters as the cell rules count them: C0 and DEL..C1.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Works on code points, not bytes: the controls U+0080 to U+009F take two bytes in UTF-8, and
// their byte values also occur inside ordinary characters. Empty input counts as text.
bool is_plain_text(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t cp = 0;
        std::size_t len = detail::decode_utf8_at(bytes, i, cp);
        if (len == 0) return false;
        if (is_control(cp) && cp != '\t' && cp != '\n' && cp != '\r') return false;
        i += len;
    }
    return true;
}

std::string padded(std::uint32_t value, int width) { return fmt::format("{:0{}}", value, width); }


}  // namespace

void append_null_cell(std::string& out) { out += "null"; }

void append_bool_cell(std::string& out, bool value) { out += value ? "true" : "false"; }

void append_int64_cell(std::string& out, std::int64_t value) {
    if (value >= -kMaxSafeInteger && value <= kMaxSafeInteger) append_integer(out, value);
    else append_quoted_integer(out, value);
}

void append_uint64_cell(std::string& out, std::uint64_t value) {
    // The limit is cast, not the value: 2^64 - 1 cast to signed would be -1 and pass as a small
    // number.
    if (value <= static_cast<std::uint64_t>(kMaxSafeInteger)) append_integer(out, value);
    else append_quoted_integer(out, value);
}

void append_double_cell(std::string& out, double value) {
    if (!std::isfinite(value)) {
        append_null_cell(out);
        return;
    }
    char buffer[32];
    // Writes the shortest text that reads back as the same double, at most 24 characters. So 3.0
    // comes out as "3" and gets its ".0" below, while 100000.0 comes out as "1e+05" and is left
    // alone.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    out.append(text);
    // A whole value stays recognisably a float, as the JSON writer prints it.
    if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void append_text_cell(std::string& out, std::string_view text) {
    out.push_back('"');
    std::size_t plain_from = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Unsigned, because where char is signed the bytes of a multi-byte character would be
        // negative and count as controls.
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // Plain bytes are copied in runs: for a"b this appends a, then the escape, and the b
        // follows after the loop.
        out.append(text.substr(plain_from, i - plain_from));
        plain_from = i + 1;
        append_json_escape(out, c);
    }
    out.append(text.substr(plain_from));
    out.push_back('"');
}

void append_bytes_cell(std::string& out, std::string_view bytes) {
    out += R"({"__type":"bytes","len":)";
    // The count is of the raw bytes, not of the Base64 text: 4 bytes give len 4 and 8 characters
    // of b64.
    append_integer(out, bytes.size());
    out += R"(,"b64":")";
    out += encode_base64(bytes);
    out += "\"}";
}

void append_bytes_or_text_cell(std::string& out, std::string_view bytes) {
    if (is_plain_text(bytes)) append_text_cell(out, bytes);
    else append_bytes_cell(out, bytes);
}

void append_undecoded_cell(std::string& out, std::string_view type_name) {
    out += R"({"__undecoded":)";
    // A text cell requires valid UTF-8, so a name that is not is replaced as a whole.
    if (is_valid_utf8(type_name)) append_text_cell(out, type_name);
    else append_text_cell(out, "?");
    out.push_back('}');
}

std::string format_decimal(std::string_view digits, std::int32_t scale, bool negative) {
    std::size_t first = digits.find_first_not_of('0');
    std::string_view significant = first == std::string_view::npos ? std::string_view() : digits.substr(first);
    std::string out;
    // Zero never gets a sign, and keeps its scale: "000" with scale 2 gives "0.00" even when
    // negative is set.
    if (negative && !significant.empty()) out.push_back('-');
    if (significant.empty()) {
        out = "0";
        if (scale > 0) out += "." + std::string(static_cast<std::size_t>(scale), '0');
        return out;
    }
    if (scale < -15) {
        out.append(significant);
        // Widened before negating, since the lowest 32-bit scale has no positive counterpart. The
        // digits stay whole: 12 with scale -20 gives "12e+20".
        out += "e+" + std::to_string(-static_cast<std::int64_t>(scale));
        return out;
    }
    if (scale <= 0) {
        out.append(significant);
        out.append(static_cast<std::size_t>(-scale), '0');
        return out;
    }
    const auto len = static_cast<std::int64_t>(significant.size());
    if (len > scale) {
        out.append(significant.substr(0, static_cast<std::size_t>(len - scale)));
        out.push_back('.');
        out.append(significant.substr(static_cast<std::size_t>(len - scale)));
        return out;
    }
    // Not negative, as the digits are no more than the scale here. 1000 with scale 9 has 5 zeros
    // and gives "0.000001000"; with scale 10 it has 6 and gives "1.000E-7", the exponent being one
    // more than the zeros.
    const std::int64_t zeros = scale - len;  // between the point and the first digit
    if (zeros > 5) {
        out.push_back(significant[0]);
        if (significant.size() > 1) {
            out.push_back('.');
            out.append(significant.substr(1));
        }
        out += "E-" + std::to_string(zeros + 1);
        return out;
    }
    out += "0.";
    out.append(static_cast<std::size_t>(zeros), '0');
    out.append(significant);
    return out;
}

CivilDate civil_from_days(std::int64_t days) {
    // The leading :: picks the function of the outer namespace; unqualified, the name would mean
    // this one.
    const CivilDay date = ::zolvet::civil_from_days(days);
    return {static_cast<std::int32_t>(date.year), date.month, date.day};
}

std::int64_t days_from_civil(CivilDate date) {
    return ::zolvet::days_from_civil(date.year, date.month, date.day);
}

bool take_digits(std::string_view& text, std::size_t width, std::uint32_t& value) {
    std::size_t n = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
    // The whole run of digits is counted first, so "2024" with width 2 fails instead of yielding
    // 20. Nine digits are the most that fit 32 bits whatever their value. On failure `value` is
    // left alone too.
    if (n == 0 || (width && n != width) || n > 9) return false;
    value = 0;
    for (std::size_t i = 0; i < n; ++i) value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
    text.remove_prefix(n);
    return true;
}

bool take_char(std::string_view& text, char c) {
    if (text.empty() || text.front() != c) return false;
    text.remove_prefix(1);
    return true;
}

std::string format_date(CivilDate date) {
    std::string year;
    if (date.year >= 0 && date.year <= 9999) year = fmt::format("{:04}", date.year);
    else year = fmt::format("{:+05}", date.year);
    return fmt::format("{}-{:02}-{:02}", year, date.month, date.day);
}

std::string format_time(TimeOfDay time) {
    std::string out = fmt::format("{:02}:{:02}:{:02}", time.hour, time.minute, time.second);
    if (time.nanosecond == 0) return out;
    // The coarsest unit is tried first, because whole milliseconds are whole microseconds too.
    // 500,000,000 ns gives ".500", 1,500,000 ns ".001500" and 1,500 ns ".000001500".
    if (time.nanosecond % 1'000'000 == 0) return out + "." + padded(time.nanosecond / 1'000'000, 3);
    if (time.nanosecond % 1'000 == 0) return out + "." + padded(time.nanosecond / 1'000, 6);
    return out + "." + padded(time.nanosecond, 9);
}

std::string format_datetime(CivilDate date, TimeOfDay time) { return format_date(date) + " " + format_time(time); }

std::string format_utc_instant(std::int64_t unix_seconds, std::uint32_t nanosecond) {
    std::int64_t days = unix_seconds / 86400;
    std::int64_t rest = unix_seconds % 86400;
    // Division truncates towards zero, so times before 1970 leave a negative rest, and a day is
    // borrowed. -1 becomes day -1 with 86399 seconds, 1969-12-31T23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    TimeOfDay time{static_cast<std::uint32_t>(rest / 3600), static_cast<std::uint32_t>(rest % 3600 / 60),
                   static_cast<std::uint32_t>(rest % 60), nanosecond};
    return format_date(civil_from_days(days)) + "T" + format_time(time) + "+00:00";
}

std::string format_uuid(std::span<const std::uint8_t, 16> bytes) {
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[bytes[i] >> 4]);
        out.push_back(kHex[bytes[i] & 0xF]);
    }
    return out;
}

void append_json_document_cell(std::string& out, std::string_view document, std::string_view type_name) {
    // The lenient reader: a stored document with a repeated key is still the
    // server's document; it keeps the last value, as the server does.
    std::optional<Json> parsed = parse_lenient(document);
    // The parsed value is written anew rather than the stored text copied, so malformed text
    // cannot break the JSON around the cell.
    if (!parsed) append_undecoded_cell(out, type_name);
    else out += to_compact(*parsed);
}

void append_int_array_cell(std::string& out, std::span<const std::int64_t> values) {
    out.push_back('[');
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out.push_back(',');
        // One array can mix numbers and strings: 1 and 2^53 give [1,"9007199254740992"].
        append_int64_cell(out, values[i]);
    }
    out.push_back(']');
}

void append_text_array_cell(std::string& out, std::span<const std::string> values) {
    out.push_back('[');
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out.push_back(',');
        append_text_cell(out, values[i]);
    }
    out.push_back(']');
}

Json db_cell_undecoded(std::string_view type_name) { return Json{{"__undecoded", std::string(type_name)}}; }

std::optional<std::string> decode_bytes_param(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    auto type = value.find("__type");
    if (type == value.end() || !type->is_string() || type->get_ref<const std::string&>() != "bytes") return std::nullopt;
    auto b64 = value.find("b64");
    if (b64 == value.end() || !b64->is_string()) return std::nullopt;
    // A "len" key is not compared with the decoded size.
    return decode_base64(b64->get_ref<const std::string&>(), Base64Alphabet::Standard, Base64Padding::Required);
}

}  // namespace zolvet::db_common
