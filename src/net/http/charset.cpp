/*
 * Turns raw body bytes into UTF-8 by choosing one of several decoders. decode_body_text looks for
 * a byte-order mark, then takes the charset parameter from the Content-Type, maps it through the
 * label table to an encoding name and branches on that name. UTF-8, UTF-16, windows-1252,
 * x-user-defined and replacement are handled without the system converter; other names go to
 * iconv, with lossy UTF-8 as the fallback when no converter opens. Nothing is kept between calls.
 * The branches compare encoding names literally, so a name changed in the table must also change
 * there and in iconv_name.
 */
#include "net/http/charset.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <string>
#include <utility>

#include "core/c_text.h"
#include "core/utf8.h"

namespace zolvet::http {
namespace {

// Labels are stored in lower case because encoding_for_label lowers its input and then compares
// exactly; an entry with a capital letter would never match. Both views point at string literals,
// so they stay valid for the whole run.
struct Label {
    std::string_view label;
    std::string_view encoding;
};

// The labels of the Encoding Standard, by encoding.
constexpr Label kLabels[] = {
    {"unicode-1-1-utf-8", "UTF-8"}, {"unicode11utf8", "UTF-8"}, {"unicode20utf8", "UTF-8"}, {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"}, {"x-unicode20utf8", "UTF-8"},
    {"866", "IBM866"}, {"cp866", "IBM866"}, {"csibm866", "IBM866"}, {"ibm866", "IBM866"},
    {"csisolatin2", "ISO-8859-2"}, {"iso-8859-2", "ISO-8859-2"}, {"iso-ir-101", "ISO-8859-2"},
    {"iso8859-2", "ISO-8859-2"}, {"iso88592", "ISO-8859-2"}, {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"}, {"l2", "ISO-8859-2"}, {"latin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"}, {"iso-8859-3", "ISO-8859-3"}, {"iso-ir-109", "ISO-8859-3"},
    {"iso8859-3", "ISO-8859-3"}, {"iso88593", "ISO-8859-3"}, {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"}, {"l3", "ISO-8859-3"}, {"latin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"}, {"iso-8859-4", "ISO-8859-4"}, {"iso-ir-110", "ISO-8859-4"},
    {"iso8859-4", "ISO-8859-4"}, {"iso88594", "ISO-8859-4"}, {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"}, {"l4", "ISO-8859-4"}, {"latin4", "ISO-8859-4"},
    {"csisolatincyrillic", "ISO-8859-5"}, {"cyrillic", "ISO-8859-5"}, {"iso-8859-5", "ISO-8859-5"},
    {"iso-ir-144", "ISO-8859-5"}, {"iso8859-5", "ISO-8859-5"}, {"iso88595", "ISO-8859-5"},
    {"iso_8859-5", "ISO-8859-5"}, {"iso_8859-5:1988", "ISO-8859-5"},
    {"arabic", "ISO-8859-6"}, {"asmo-708", "ISO-8859-6"}, {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"}, {"csisolatinarabic", "ISO-8859-6"}, {"ecma-114", "ISO-8859-6"},
    {"iso-8859-6", "ISO-8859-6"}, {"iso-8859-6-e", "ISO-8859-6"}, {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-ir-127", "ISO-8859-6"}, {"iso8859-6", "ISO-8859-6"}, {"iso88596", "ISO-8859-6"},
    {"iso_8859-6", "ISO-8859-6"}, {"iso_8859-6:1987", "ISO-8859-6"},
    {"csisolatingreek", "ISO-8859-7"}, {"ecma-118", "ISO-8859-7"}, {"elot_928", "ISO-8859-7"},
    {"greek", "ISO-8859-7"}, {"greek8", "ISO-8859-7"}, {"iso-8859-7", "ISO-8859-7"}, {"iso-ir-126", "ISO-8859-7"},
    {"iso8859-7", "ISO-8859-7"}, {"iso88597", "ISO-8859-7"}, {"iso_8859-7", "ISO-8859-7"},
    {"iso_8859-7:1987", "ISO-8859-7"}, {"sun_eu_greek", "ISO-8859-7"},
    {"csiso88598e", "ISO-8859-8"}, {"csisolatinhebrew", "ISO-8859-8"}, {"hebrew", "ISO-8859-8"},
    {"iso-8859-8", "ISO-8859-8"}, {"iso-8859-8-e", "ISO-8859-8"}, {"iso-ir-138", "ISO-8859-8"},
    {"iso8859-8", "ISO-8859-8"}, {"iso88598", "ISO-8859-8"}, {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"}, {"visual", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8-I"}, {"iso-8859-8-i", "ISO-8859-8-I"}, {"logical", "ISO-8859-8-I"},
    {"csisolatin6", "ISO-8859-10"}, {"iso-8859-10", "ISO-8859-10"}, {"iso-ir-157", "ISO-8859-10"},
    {"iso8859-10", "ISO-8859-10"}, {"iso885910", "ISO-8859-10"}, {"l6", "ISO-8859-10"}, {"latin6", "ISO-8859-10"},
    {"iso-8859-13", "ISO-8859-13"}, {"iso8859-13", "ISO-8859-13"}, {"iso885913", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"}, {"iso8859-14", "ISO-8859-14"}, {"iso885914", "ISO-8859-14"},
    {"csisolatin9", "ISO-8859-15"}, {"iso-8859-15", "ISO-8859-15"}, {"iso8859-15", "ISO-8859-15"},
    {"iso885915", "ISO-8859-15"}, {"iso_8859-15", "ISO-8859-15"}, {"l9", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"cskoi8r", "KOI8-R"}, {"koi", "KOI8-R"}, {"koi8", "KOI8-R"}, {"koi8-r", "KOI8-R"}, {"koi8_r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"}, {"koi8-u", "KOI8-U"},
    {"csmacintosh", "macintosh"}, {"mac", "macintosh"}, {"macintosh", "macintosh"}, {"x-mac-roman", "macintosh"},
    {"dos-874", "windows-874"}, {"iso-8859-11", "windows-874"}, {"iso8859-11", "windows-874"},
    {"iso885911", "windows-874"}, {"tis-620", "windows-874"}, {"windows-874", "windows-874"},
    {"cp1250", "windows-1250"}, {"windows-1250", "windows-1250"}, {"x-cp1250", "windows-1250"},
    {"cp1251", "windows-1251"}, {"windows-1251", "windows-1251"}, {"x-cp1251", "windows-1251"},
    {"ansi_x3.4-1968", "windows-1252"}, {"ascii", "windows-1252"}, {"cp1252", "windows-1252"},
    {"cp819", "windows-1252"}, {"csisolatin1", "windows-1252"}, {"ibm819", "windows-1252"},
    {"iso-8859-1", "windows-1252"}, {"iso-ir-100", "windows-1252"}, {"iso8859-1", "windows-1252"},
    {"iso88591", "windows-1252"}, {"iso_8859-1", "windows-1252"}, {"iso_8859-1:1987", "windows-1252"},
    {"l1", "windows-1252"}, {"latin1", "windows-1252"}, {"us-ascii", "windows-1252"},
    {"windows-1252", "windows-1252"}, {"x-cp1252", "windows-1252"},
    {"cp1253", "windows-1253"}, {"windows-1253", "windows-1253"}, {"x-cp1253", "windows-1253"},
    {"cp1254", "windows-1254"}, {"csisolatin5", "windows-1254"}, {"iso-8859-9", "windows-1254"},
    {"iso-ir-148", "windows-1254"}, {"iso8859-9", "windows-1254"}, {"iso88599", "windows-1254"},
    {"iso_8859-9", "windows-1254"}, {"iso_8859-9:1989", "windows-1254"}, {"l5", "windows-1254"},
    {"latin5", "windows-1254"}, {"windows-1254", "windows-1254"}, {"x-cp1254", "windows-1254"},
    {"cp1255", "windows-1255"}, {"windows-1255", "windows-1255"}, {"x-cp1255", "windows-1255"},
    {"cp1256", "windows-1256"}, {"windows-1256", "windows-1256"}, {"x-cp1256", "windows-1256"},
    {"cp1257", "windows-1257"}, {"windows-1257", "windows-1257"}, {"x-cp1257", "windows-1257"},
    {"cp1258", "windows-1258"}, {"windows-1258", "windows-1258"}, {"x-cp1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"}, {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"chinese", "GBK"}, {"csgb2312", "GBK"}, {"csiso58gb231280", "GBK"}, {"gb2312", "GBK"}, {"gb_2312", "GBK"},
    {"gb_2312-80", "GBK"}, {"gbk", "GBK"}, {"iso-ir-58", "GBK"}, {"x-gbk", "GBK"},
    {"gb18030", "gb18030"},
    {"big5", "Big5"}, {"big5-hkscs", "Big5"}, {"cn-big5", "Big5"}, {"csbig5", "Big5"}, {"x-x-big5", "Big5"},
    {"cseucpkdfmtjapanese", "EUC-JP"}, {"euc-jp", "EUC-JP"}, {"x-euc-jp", "EUC-JP"},
    {"csiso2022jp", "ISO-2022-JP"}, {"iso-2022-jp", "ISO-2022-JP"},
    {"csshiftjis", "Shift_JIS"}, {"ms932", "Shift_JIS"}, {"ms_kanji", "Shift_JIS"}, {"shift-jis", "Shift_JIS"},
    {"shift_jis", "Shift_JIS"}, {"sjis", "Shift_JIS"}, {"windows-31j", "Shift_JIS"}, {"x-sjis", "Shift_JIS"},
    {"cseuckr", "EUC-KR"}, {"csksc56011987", "EUC-KR"}, {"euc-kr", "EUC-KR"}, {"iso-ir-149", "EUC-KR"},
    {"korean", "EUC-KR"}, {"ks_c_5601-1987", "EUC-KR"}, {"ks_c_5601-1989", "EUC-KR"}, {"ksc5601", "EUC-KR"},
    {"ksc_5601", "EUC-KR"}, {"windows-949", "EUC-KR"},
    {"csiso2022kr", "replacement"}, {"hz-gb-2312", "replacement"}, {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"}, {"iso-2022-kr", "replacement"}, {"replacement", "replacement"},
    {"unicodefffe", "UTF-16BE"}, {"utf-16be", "UTF-16BE"},
    {"csunicode", "UTF-16LE"}, {"iso-10646-ucs-2", "UTF-16LE"}, {"ucs-2", "UTF-16LE"}, {"unicode", "UTF-16LE"},
    {"unicodefeff", "UTF-16LE"}, {"utf-16", "UTF-16LE"}, {"utf-16le", "UTF-16LE"},
    {"x-user-defined", "x-user-defined"},
};

// The system converter's name for an encoding, where it differs.
std::string_view iconv_name(std::string_view encoding) {
    // The two Hebrew names share one byte mapping and differ only in text direction, which
    // conversion does not touch.
    if (encoding == "ISO-8859-8-I") return "ISO-8859-8";
    if (encoding == "macintosh") return "MACINTOSH";
    if (encoding == "x-mac-cyrillic") return "MAC-CYRILLIC";
    if (encoding == "windows-874") return "CP874";
    if (encoding == "GBK") return "GBK";
    // Big5 on the web includes the Hong Kong supplementary characters, which a plain Big5
    // converter would report as malformed.
    if (encoding == "Big5") return "BIG5-HKSCS";
    // Web pages labelled Shift_JIS use the vendor extensions of code page 932, so the wider table
    // is asked for.
    if (encoding == "Shift_JIS") return "CP932";
    // Likewise, EUC-KR on the web covers the additional Hangul syllables of code page 949.
    if (encoding == "EUC-KR") return "CP949";
    // A name not listed above passes unchanged. If the system does not know it, iconv_open fails
    // and decode_with_iconv falls back to lossy UTF-8.
    return encoding;
}

// U+FFFD in UTF-8. It takes three bytes, so output can outgrow the input and the reserve calls
// below are only a first estimate.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Independent of the locale, unlike std::tolower, so a label matches the same way on every system.
// Bytes outside A to Z, including non-ASCII ones, come back unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The five characters the standards count as ASCII white space; vertical tab is not among them.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Narrows the view without copying, so the result lives only as long as the caller's bytes. Text
// made of blanks alone becomes an empty view.
std::string_view trim(std::string_view s) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Walks the bytes in pairs and keeps a high surrogate in `lead` until the next unit shows whether
// it completes a pair. Expects the byte-order mark to be gone already; one left in would come out
// as U+FEFF.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
    std::string out;
    out.reserve(bytes.size());
    std::optional<char16_t> lead;
    std::size_t i = 0;
    // Testing i + 1 keeps the second read in bounds. With 5 bytes the loop handles offsets 0 and 2
    // and stops at 4, leaving one odd byte for the check after it.
    for (; i + 1 < bytes.size(); i += 2) {
        auto b0 = static_cast<unsigned char>(bytes[i]), b1 = static_cast<unsigned char>(bytes[i + 1]);
        // The bytes FE FF give 0xFEFF in big-endian order and 0xFFFE in little-endian order.
        char16_t unit = big_endian ? static_cast<char16_t>(b0 << 8 | b1) : static_cast<char16_t>(b1 << 8 | b0);
        if (lead) {
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                // Each surrogate carries ten bits. For D83D DE00 this is 0x10000 + (0x3D << 10) +
                // 0x200 = 0x1F600.
                append_utf8(out, 0x10000 + ((static_cast<char32_t>(*lead) - 0xD800) << 10) + (unit - 0xDC00));
                lead.reset();
                continue;
            }
            // The waiting high surrogate has no partner and becomes one replacement. The current
            // unit is not consumed with it: it goes on to the tests below, where it may be plain
            // text or a new high surrogate.
            out += kReplacement;
            lead.reset();
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            lead = unit;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            // A low surrogate with no high one before it.
            out += kReplacement;
        } else {
            append_utf8(out, unit);
        }
    }
    // A high surrogate at the end, an odd last byte, or both together give a single replacement,
    // because the input was cut off in one place.
    if (lead || i < bytes.size()) out += kReplacement;
    return out;
}

// windows-1252 maps every byte; the system converter leaves five of them
// undefined, so this one is decoded here.
std::string decode_windows_1252(std::string_view bytes) {
    // Indexed by byte minus 0x80. The bytes 81, 8D, 8F, 90 and 9D map to the control characters of
    // the same number, so no byte yields a replacement.
    static constexpr char16_t kHigh[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        // Only 0x80 to 0x9F need the table: 0x80 becomes kHigh[0], U+20AC, while 0xE9 is already
        // its own code point, U+00E9.
        append_utf8(out, b >= 0x80 && b < 0xA0 ? kHigh[b - 0x80] : b);
    }
    return out;
}

// Converts in chunks of 4096 bytes until the input is used up. Each round either consumes input or
// empties a full chunk, and a bad sequence costs at least one byte, so the loop ends.
std::string decode_with_iconv(std::string_view bytes, std::string_view encoding) {
    std::string from(iconv_name(encoding));
    // A peer's label with a NUL names no charset (iconv would read its prefix).
    const char* c_from = c_text_or_null(from);
    iconv_t cd = c_from ? ::iconv_open("UTF-8", c_from) : reinterpret_cast<iconv_t>(-1);
    // No converter for this name: the body is still shown, read as UTF-8 with replacements.
    if (cd == reinterpret_cast<iconv_t>(-1)) return utf8_lossy(bytes);
    std::string out;
    std::array<char, 4096> chunk;
    // iconv's signature wants a non-const pointer, but it only moves the pointer and does not
    // write to the input.
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    while (in_left > 0) {
        char* dst = chunk.data();
        std::size_t dst_left = chunk.size();
        std::size_t r = ::iconv(cd, &in, &in_left, &dst, &dst_left);
        // Append before looking at the result: iconv may have written good text ahead of the point
        // where it stopped, and that text must come before any replacement.
        out.append(chunk.data(), chunk.size() - dst_left);
        if (r != static_cast<std::size_t>(-1)) continue;
        // The chunk was full. `in` and `in_left` already stand at the first unconverted byte, so
        // the next round carries on with an empty chunk.
        if (errno == E2BIG) continue;
        // A malformed or cut-off sequence: one replacement, then go on after its first byte.
        out += kReplacement;
        // Skipping just one byte lets the converter find its place again; a stray lead byte
        // followed by an ASCII letter loses only the lead byte. The reset below also drops any
        // shift state left from before the error.
        ++in;
        --in_left;
        ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    char* dst = chunk.data();
    std::size_t dst_left = chunk.size();
    ::iconv(cd, nullptr, nullptr, &dst, &dst_left);  // a stateful encoding's closing shift
    out.append(chunk.data(), chunk.size() - dst_left);
    ::iconv_close(cd);
    return out;
}

}  // namespace

// Trims and lowers the label, then searches the table in order. The answer points into the table
// and not into `label`, so it may outlive the argument.
std::optional<std::string_view> encoding_for_label(std::string_view label) {
    label = trim(label);
    std::string lower;
    lower.reserve(label.size());
    for (char c : label) lower.push_back(ascii_lower(c));
    for (const auto& entry : kLabels) {
        if (entry.label == lower) return entry.encoding;
    }
    return std::nullopt;
}

// Steps from semicolon to semicolon and returns the first parameter named charset, in any case.
// The media type before the first semicolon is never examined, and a parameter without an equals
// sign is passed over.
std::optional<std::string> charset_parameter(std::string_view content_type) {
    std::size_t at = content_type.find(';');
    while (at != std::string_view::npos) {
        std::string_view rest = content_type.substr(at + 1);
        std::size_t end = rest.find(';');
        // `end` may be npos for the last parameter; substr then takes everything that is left.
        std::string_view param = trim(rest.substr(0, end));
        std::size_t eq = param.find('=');
        if (eq != std::string_view::npos) {
            std::string name;
            for (char c : trim(param.substr(0, eq))) name.push_back(ascii_lower(c));
            if (name == "charset") {
                std::string_view value = trim(param.substr(eq + 1));
                // The size test matters for a value that is a single quote mark: front and back
                // are then the same character, and size - 2 would wrap around.
                if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                    value = value.substr(1, value.size() - 2);
                }
                // An empty value still counts as present. decode_body_text then finds no label for
                // it and stays with UTF-8.
                return std::string(value);
            }
        }
        if (end == std::string_view::npos) break;
        // `end` counts from the character after `at`. In "text/html; a=b; charset=x" the first
        // semicolon is at 9 and `end` is 4, so `at` becomes 14, the second semicolon.
        at += 1 + end;
    }
    return std::nullopt;
}

std::string decode_body_text(std::string_view bytes, std::string_view content_type) {
    // The marks are tested before the header is read and are cut off, so they do not show up as a
    // character in the text.
    if (bytes.starts_with("\xEF\xBB\xBF")) return utf8_lossy(bytes.substr(3));
    if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), true);
    if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), false);
    std::string_view encoding = "UTF-8";
    if (auto label = charset_parameter(content_type)) {
        if (auto known = encoding_for_label(*label)) encoding = *known;
    }
    if (encoding == "UTF-8") return utf8_lossy(bytes);
    if (encoding == "UTF-16BE") return decode_utf16(bytes, true);
    if (encoding == "UTF-16LE") return decode_utf16(bytes, false);
    if (encoding == "windows-1252") return decode_windows_1252(bytes);
    // These encodings are refused as a whole: a body of any length becomes one U+FFFD, and an
    // empty one stays empty.
    if (encoding == "replacement") return bytes.empty() ? std::string() : std::string(kReplacement);
    if (encoding == "x-user-defined") {
        std::string out;
        for (char c : bytes) {
            auto b = static_cast<unsigned char>(c);
            // High bytes move to the private use area, 0x80 to U+F780 and 0xFF to U+F7FF, so the
            // original byte can be recovered from the text.
            append_utf8(out, b < 0x80 ? b : 0xF780 + b - 0x80);
        }
        return out;
    }
    return decode_with_iconv(bytes, encoding);
}

}  // namespace zolvet::http
