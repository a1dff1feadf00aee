/*
 * Turns the bytes of a response body into UTF-8 text, guided by the charset named in its content
 * type. The caller takes the label with charset_parameter and hands it to decode_text, which looks
 * up the encoding, lets a byte order mark overrule it, and decodes by hand or through ICU. Unknown
 * labels and malformed bytes never raise an error here: the first fall back to UTF-8, the second
 * become replacement characters. The label table is built on first use and only read afterwards,
 * so concurrent calls share it without a lock.
 */
#include "sse_stream/charset.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "core/utf8.h"

namespace zolvet::sse_stream {
namespace {

// Both members are views, so they must point at text that lives as long as the program, as the
// literals in the table do.
struct Encoding {
    std::string_view icu_name;  // "" for the encodings decoded here by hand
    std::vector<std::string_view> labels;
};

// These three names are compared in decode_text before ICU is asked, so they act as markers there
// and not as converter names.
constexpr std::string_view kUtf8 = "UTF-8";
constexpr std::string_view kReplacement = "replacement";
constexpr std::string_view kUserDefined = "x-user-defined";

// The WHATWG Encoding Standard's labels, each with the ICU converter that
// decodes the encoding it names.
const std::vector<Encoding>& encodings() {
    // Labels must be written in lower case and without outer spaces, because encoding_for
    // normalizes its key that way and compares exactly. The first row holding a label wins. Some
    // labels deliberately name a wider encoding: "latin1" and "ascii" lead to windows-1252, where
    // byte 0x80 is the euro sign and not a control character.
    static const std::vector<Encoding> table = {
        {kUtf8, {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
        {"ibm-866", {"866", "cp866", "csibm866", "ibm866"}},
        {"ISO-8859-2",
         {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2", "iso_8859-2:1987", "l2",
          "latin2"}},
        {"ISO-8859-3",
         {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3", "iso_8859-3:1988", "l3",
          "latin3"}},
        {"ISO-8859-4",
         {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4", "iso_8859-4:1988", "l4",
          "latin4"}},
        {"ISO-8859-5",
         {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595", "iso_8859-5",
          "iso_8859-5:1988"}},
        {"ISO-8859-6",
         {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114", "iso-8859-6",
          "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596", "iso_8859-6", "iso_8859-6:1987"}},
        {"ISO-8859-7",
         {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126", "iso8859-7",
          "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
        {"ISO-8859-8",
         {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138", "iso8859-8",
          "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual", "csiso88598i", "iso-8859-8-i", "logical"}},
        {"ISO-8859-10", {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
        {"ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
        {"ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
        {"ISO-8859-15", {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
        {"ISO-8859-16", {"iso-8859-16"}},
        {"KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
        {"KOI8-U", {"koi8-ru", "koi8-u"}},
        {"macintosh", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
        {"windows-874", {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
        {"windows-1250", {"cp1250", "windows-1250", "x-cp1250"}},
        {"windows-1251", {"cp1251", "windows-1251", "x-cp1251"}},
        {"windows-1252",
         {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100",
          "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252",
          "x-cp1252"}},
        {"windows-1253", {"cp1253", "windows-1253", "x-cp1253"}},
        {"windows-1254",
         {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9",
          "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
        {"windows-1255", {"cp1255", "windows-1255", "x-cp1255"}},
        {"windows-1256", {"cp1256", "windows-1256", "x-cp1256"}},
        {"windows-1257", {"cp1257", "windows-1257", "x-cp1257"}},
        {"windows-1258", {"cp1258", "windows-1258", "x-cp1258"}},
        {"x-mac-cyrillic", {"x-mac-cyrillic", "x-mac-ukrainian"}},
        // The GBK decoder is the gb18030 decoder.
        {"gb18030",
         {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58", "x-gbk",
          "gb18030"}},
        {"Big5-HKSCS", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
        {"EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
        {"ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"}},
        {"Shift_JIS",
         {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis"}},
        {"windows-949",
         {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987", "ks_c_5601-1989",
          "ksc5601", "ksc_5601", "windows-949"}},
        {kReplacement,
         {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr", "replacement"}},
        {"UTF-16BE", {"unicodefffe", "utf-16be"}},
        {"UTF-16LE", {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
        {kUserDefined, {"x-user-defined"}},
    };
    return table;
}

// The Encoding Standard's set of ASCII white space, which leaves out the vertical tab; isspace
// would accept it and also depend on the locale.
bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Returns a view into the argument, so the result is valid only as long as that text; input of
// nothing but spaces gives an empty view.
std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// " Latin1 " is normalized to "latin1" and gives "windows-1252". The result refers to a literal
// and not to the local key, so it may be returned as a view.
std::string_view encoding_for(std::string_view label) {
    const std::string key = lower_ascii(trim_ascii(label));
    for (const auto& encoding : encodings()) {
        if (std::find(encoding.labels.begin(), encoding.labels.end(), key) != encoding.labels.end()) {
            return encoding.icu_name;
        }
    }
    // Also the answer for an empty label, which is what charset_parameter returns when no charset
    // is given.
    return kUtf8;
}

// Every malformed or unmapped sequence becomes one U+FFFD.
void replace_with_fffd(const void*, UConverterToUnicodeArgs* args, const char*, int32_t, UConverterCallbackReason reason,
                       UErrorCode* status) {
    if (reason > UCNV_IRREGULAR) return;  // reset, close, clone: nothing to write
    // ICU enters the callback with the conversion error in status. Clearing it lets the conversion
    // continue past the bad sequence; left set, it would end the text there.
    static const UChar kFffd = 0xFFFD;
    *status = U_ZERO_ERROR;
    ucnv_cbToUWriteUChars(args, &kFffd, 1, 0, status);
}

// ICU decodes to UTF-16 first, and the result is then written out as UTF-8.
std::string decode_with_icu(std::string_view body, std::string_view name) {
    UErrorCode status = U_ZERO_ERROR;
    // ICU expects a NUL-terminated name, which a view does not promise, hence the temporary
    // string. The smart pointer closes the converter on every way out.
    std::unique_ptr<UConverter, decltype(&ucnv_close)> converter(ucnv_open(std::string(name).c_str(), &status),
                                                                 &ucnv_close);
    // An ICU build may lack a converter; the body is then read as UTF-8 with replacements, so the
    // caller still gets a text.
    if (U_FAILURE(status)) return utf8_lossy(body);
    // Must be set before the conversion on the next line, which uses the callback the converter
    // holds at that moment.
    ucnv_setToUCallBack(converter.get(), &replace_with_fffd, nullptr, nullptr, nullptr, &status);
    icu::UnicodeString text(body.data(), static_cast<int32_t>(body.size()), converter.get(), status);
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Each byte becomes exactly one character, so no input is malformed. ASCII stays as it is and the
// upper half moves to the private use area: 0x80 becomes U+F780 and 0xFF becomes U+F7FF.
std::string decode_user_defined(std::string_view body) {
    icu::UnicodeString text;
    for (char c : body) {
        auto byte = static_cast<unsigned char>(c);
        text.append(static_cast<UChar>(byte < 0x80 ? byte : 0xF780 + byte - 0x80));
    }
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace

// Finds the first charset parameter, whatever the case of its name: text/html; Charset="UTF-8"
// gives UTF-8 without the quotes. The value keeps its case, since encoding_for lowers it. Without
// such a parameter the result is empty.
std::string charset_parameter(std::string_view content_type) {
    // What stands before the first semicolon is the media type and is never searched.
    std::size_t semicolon = content_type.find(';');
    while (semicolon != std::string_view::npos) {
        std::string_view rest = content_type.substr(semicolon + 1);
        std::size_t next = rest.find(';');
        // With no further semicolon, next is npos and the parameter runs to the end of the text.
        std::string_view parameter = trim_ascii(rest.substr(0, next));
        std::size_t equals = parameter.find('=');
        if (equals != std::string_view::npos && lower_ascii(trim_ascii(parameter.substr(0, equals))) == "charset") {
            std::string_view value = trim_ascii(parameter.substr(equals + 1));
            // The length test keeps a lone quote from counting as both the opening and the closing
            // one.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            return std::string(value);
        }
        // next counts from the start of rest, one past the current semicolon. In "a;b;c" the first
        // is at 1 and next is 1, so the second is at 1 + 1 + 1 = 3.
        semicolon = next == std::string_view::npos ? next : semicolon + 1 + next;
    }
    return {};
}

// A byte order mark is stronger evidence than the label: a body starting with FF FE is read as
// UTF-16LE even when labelled "latin1". The mark is cut off so that it does not show up as a
// character in the text.
std::string decode_text(std::string_view body, std::string_view label) {
    std::string_view encoding = encoding_for(label);
    if (body.starts_with("\xEF\xBB\xBF")) {
        encoding = kUtf8;
        body.remove_prefix(3);
    } else if (body.starts_with("\xFF\xFE")) {
        encoding = "UTF-16LE";
        body.remove_prefix(2);
    } else if (body.starts_with("\xFE\xFF")) {
        encoding = "UTF-16BE";
        body.remove_prefix(2);
    }
    if (encoding == kUtf8) return utf8_lossy(body);
    // The standard gives these encodings no real decoder: a body of any length but zero becomes a
    // single U+FFFD, and an empty one stays empty.
    if (encoding == kReplacement) return body.empty() ? std::string() : std::string("\xEF\xBF\xBD");
    if (encoding == kUserDefined) return decode_user_defined(body);
    // Only names that belong to ICU converters are left at this point.
    return decode_with_icu(body, encoding);
}

}  // namespace zolvet::sse_stream
