/*
 * Checks passkey JSON before it is stored and offers small readers for records already at hand.
 * parse_passkey_records is the strict side: it runs valid_record on each entry, which calls the
 * relying party, key and number checks, and throws at the first failure. The readers are lenient
 * instead: an entry of the wrong shape is skipped or sorts as empty text, and a time text that
 * does not fit gives nullopt. Nothing here keeps state between calls.
 */
#include "vault/passkeys/passkey_parse.h"

#include <algorithm>

#include "core/base64.h"
#include "core/error.h"

namespace zolvet::vault {
namespace {

bool is_base64url(std::string_view text) {
    return decode_base64(text, Base64Alphabet::UrlSafe, Base64Padding::None).has_value();
}

// Signed and unsigned values are compared apart so that no conversion can wrap:
// 18446744073709551609 cast to a signed 64-bit number would read as -7. A float such as 1.0 does
// not match.
bool is_integer(const Json& v, std::int64_t want) {
    if (v.is_number_unsigned()) return want >= 0 && v.get<std::uint64_t>() == static_cast<std::uint64_t>(want);
    return v.is_number_integer() && v.get<std::int64_t>() == want;
}

// Accepts either a bracketed address or a dotted host name. Capital letters and non-ASCII bytes
// are refused rather than converted, so callers must pass the name already in lower case.
bool valid_rp_id(std::string_view rp) {
    if (rp.empty() || rp.size() > 253) return false;
    for (char c : rp) {
        auto u = static_cast<unsigned char>(c);
        if (u >= 0x80 || (c >= 'A' && c <= 'Z')) return false;
    }
    // For the bracketed form, as in "[::1]", only the characters are checked, not the structure of
    // the address.
    if (rp.front() == '[') {
        if (rp.size() < 2 || rp.back() != ']') return false;
        for (char c : rp.substr(1, rp.size() - 2)) {
            bool ok = c == '.' || c == ':' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
            if (!ok) return false;
        }
        return true;
    }
    if (rp.front() == '.' || rp.find("..") != std::string_view::npos) return false;
    // One trailing dot is allowed but still counts towards the 253 limit above. The label loop
    // would otherwise meet an empty last label and refuse "example.com.".
    if (rp.back() == '.') rp.remove_suffix(1);
    if (rp.empty()) return false;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = rp.find('.', start);
        // For "example.com" the first label is "example", with the dot at 7; the next starts at 8,
        // finds no dot and takes the rest, "com". A single label such as "localhost" passes too.
        std::string_view label = rp.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63) return false;
        for (char c : label) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
            if (!ok) return false;
        }
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// A missing or null key is accepted, as is an object with a text fmt but no k. Key text that is
// present must be non-empty base64url; its decoded length is not checked here.
bool valid_private_key(const Json& record) {
    auto it = record.find("privateKey");
    if (it == record.end() || it->is_null()) return true;
    if (it->is_string()) {
        const auto& text = it->get_ref<const std::string&>();
        return !text.empty() && is_base64url(text);
    }
    if (!it->is_object()) return false;
    auto fmt = it->find("fmt");
    if (fmt == it->end() || !fmt->is_string()) return false;
    auto k = it->find("k");
    if (k == it->end() || k->is_null()) return true;
    if (!k->is_string()) return false;
    const auto& text = k->get_ref<const std::string&>();
    return !text.empty() && is_base64url(text);
}

bool valid_record(const Json& record) {
    if (!record.is_object()) return false;
    auto v = record.find("v");
    // The rules below bind only records marked with the integer 1. Any other object passes
    // untouched, so a new rule placed after this line does not reach those records.
    if (v == record.end() || !is_integer(*v, 1) || v->is_number_float()) return true;
    auto id = record.find("credentialId");
    if (id == record.end() || !id->is_string()) return false;
    const auto& id_text = id->get_ref<const std::string&>();
    // 16 bytes are 128 bits, which at 6 bits a character take 22 characters without padding.
    if (id_text.size() != 22 || !is_base64url(id_text)) return false;
    auto rp = record.find("rpId");
    if (rp == record.end() || !rp->is_string() || !valid_rp_id(rp->get_ref<const std::string&>())) return false;
    auto alg = record.find("alg");
    if (alg == record.end() || !is_integer(*alg, -7)) return false;
    if (!valid_private_key(record)) return false;
    // Missing and non-boolean values read as false, so only an explicit true for backupState
    // demands an explicit true for backupEligible.
    auto flag = [&](std::string_view key) {
        auto it = record.find(key);
        return it != record.end() && it->is_boolean() && it->get<bool>();
    };
    if (flag("backupState") && !flag("backupEligible")) return false;
    return true;
}

// The view points into the entry's own string, so it must not outlive the entry.
std::string_view credential_key(const Json& entry) {
    if (!entry.is_object()) return {};
    auto it = entry.find("credentialId");
    if (it == entry.end() || !it->is_string()) return {};
    return it->get_ref<const std::string&>();
}

// Does no bounds check: the caller must make sure that from + count lies within the text. On
// failure the output may hold the digits read so far.
bool digits(std::string_view text, std::size_t from, std::size_t count, std::int64_t& out) {
    out = 0;
    for (std::size_t i = from; i < from + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

// Rounds towards minus infinity, where plain division rounds towards zero. January of year 0 is
// counted as year -1 below and must fall in era -1, not 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

void parse_passkey_records(const Json& value) {
    if (!value.is_array()) throw Error(std::string(kInvalidPasskeyRecord));
    for (const Json& record : value) {
        if (!valid_record(record)) throw Error(std::string(kInvalidPasskeyRecord));
    }
}

// Anything but an array gives an empty set, and repeated ids collapse into one, so the size of the
// set may be smaller than the number of entries.
std::set<std::string> passkey_credential_ids(const Json& entries, bool keep_empty) {
    std::set<std::string> out;
    if (!entries.is_array()) return out;
    for (const Json& entry : entries) {
        if (!entry.is_object()) continue;
        auto it = entry.find("credentialId");
        if (it == entry.end() || !it->is_string()) continue;
        const auto& id = it->get_ref<const std::string&>();
        if (id.empty() && !keep_empty) continue;
        out.insert(id);
    }
    return out;
}

void sort_passkeys_by_credential_id(std::vector<Json>& entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Json& a, const Json& b) { return credential_key(a) < credential_key(b); });
}

// Selects rather than parses: rows keep their order. An empty login id matches nothing, even a
// record whose loginId is empty.
std::vector<OpenedPasskeyRow> parse_passkeys_array(const std::vector<OpenedPasskeyRow>& rows,
                                                   std::string_view login_id) {
    std::vector<OpenedPasskeyRow> out;
    if (login_id.empty()) return out;
    for (const auto& pair : rows) {
        const Json& record = pair.second;
        if (!record.is_object()) continue;
        auto it = record.find("loginId");
        if (it != record.end() && it->is_string() && it->get_ref<const std::string&>() == login_id) {
            out.push_back(pair);
        }
    }
    return out;
}

std::optional<std::int64_t> parse_rfc3339_secs(std::string_view t) {
    // The length is tested first, which keeps the fixed positions here and in digits within the
    // text.
    if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[19] != 'Z') {
        return std::nullopt;
    }
    std::int64_t year, month, day, hour, minute, second;
    if (!digits(t, 0, 4, year) || !digits(t, 5, 2, month) || !digits(t, 8, 2, day) || !digits(t, 11, 2, hour) ||
        !digits(t, 14, 2, minute) || !digits(t, 17, 2, second)) {
        return std::nullopt;
    }
    // Days since the epoch of a proleptic Gregorian civil date.
    if (month <= 2) year -= 1;
    // Years are counted from March, so a leap day falls at the end of its year. 1970-01-01 becomes
    // year 1969: era 4, yoe 369, mp 10, doy 306, doe 135080, and 584388 + 135080 - 719468 gives
    // day 0.
    std::int64_t era = floor_div(year, 400);
    std::int64_t yoe = year - era * 400;
    std::int64_t mp = month > 2 ? month - 3 : month + 9;
    std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
    std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    std::int64_t days = era * 146097 + doe - 719468;
    // Fields beyond their range carry over: second 60 gives the same result as second 0 of the
    // next minute.
    return days * 86400 + hour * 3600 + minute * 60 + second;
}

}  // namespace zolvet::vault
