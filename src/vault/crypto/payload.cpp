// The item and meta wire payloads, padding, and the UTC time text (module wire).
#include <fmt/format.h>

#include "core/clock.h"
#include "core/error.h"
#include "core/json_canonical.h"
#include "core/wiping_allocator.h"
#include "vault/crypto/json_detail.h"
#include "vault/crypto/wire.h"

namespace zolvet::vault_core {
namespace {

constexpr std::size_t kPadBlock = 256;
// ,"pad":"" — what an empty pad member adds to the compact text.
constexpr std::size_t kPadMemberOverhead = 9;

// Integers may be held as signed or unsigned, so both forms are tested. Negative numbers,
// fractions and texts such as "2" give nullopt.
std::optional<std::uint64_t> non_negative_integer(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::string string_member(const Json& object, std::string_view key, std::string_view missing_prefix) {
    const Json* v = member(object, key);
    if (!v || !v->is_string()) throw Error(fmt::format("{}{}", missing_prefix, key));
    return v->get<std::string>();
}

// Does no bounds check: the caller must make sure that pos + count lies within the text. Signs and
// spaces are refused like any other non-digit.
std::optional<int> digits_at(std::string_view text, std::size_t pos, std::size_t count) {
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

// Fills the compact text up to a multiple of 256 bytes, so that its length tells less about the
// content. A value that is not an object is returned unpadded.
Json pad_payload_json(Json value) {
    if (!value.is_object()) return value;
    SecretText text;  // the object is a plaintext about to be sealed
    write_compact_json(value, text);
    const std::size_t length = text.size() + kPadMemberOverhead;
    // For an object with members but no pad yet, 100 bytes of text give length 109 and 147 spaces,
    // 256 in all. The outer remainder turns a full 256 into 0 when the length already fits.
    const std::size_t spaces = (kPadBlock - length % kPadBlock) % kPadBlock;
    value["pad"] = std::string(spaces, ' ');  // appended when new, kept in place when present
    return value;
}

std::string build_item_payload(std::string_view n, std::string_view c, std::string_view mn, std::string_view mc,
                               std::string_view item_type) {
    Json payload = Json::object();
    // Passkey records carry the higher version, so a reader that knows only version 1 can tell
    // that they are newer instead of taking them for ordinary items.
    payload["v"] = item_type == "passkey" ? 2 : 1;
    payload["n"] = n;
    payload["c"] = c;
    payload["mn"] = mn;
    payload["mc"] = mc;
    return compact_json(payload);
}

// Having neither "n" nor "c" is what marks a deletion: parse_item_payload returns such a payload
// with its fields unset.
std::string deleted_item_payload() { return R"({"v":1})"; }

ItemPayload parse_item_payload(std::string_view text) {
    Json payload;
    try {
        payload = parse_vault_json(text);
    } catch (const JsonParseError& e) {
        throw Error(std::string("vault payload corrupt: ") + e.what());
    }
    const Json* v = member(payload, "v");
    std::optional<std::uint64_t> version = v ? non_negative_integer(*v) : std::nullopt;
    // The version is judged before any other member, so a newer layout is reported as needing an
    // update and not as a payload with missing parts. A version that is missing, 0, negative or
    // fractional falls to the next check.
    if (version && *version > static_cast<std::uint64_t>(kItemPayloadVersionMax)) {
        throw Error(fmt::format("vault_update_required: payload version {} is newer than this build", compact_json(*v)));
    }
    if (!version || *version < 1) throw Error("vault payload version unsupported");

    ItemPayload parsed;
    parsed.version = static_cast<std::int64_t>(*version);
    // Both must be absent. With only one of them present, the reads below throw and name the
    // missing member.
    if (!member(payload, "n") && !member(payload, "c")) return parsed;
    constexpr std::string_view kMissing = "vault payload missing ";
    ItemPayload::Fields f;
    f.n = string_member(payload, "n", kMissing);
    f.c = string_member(payload, "c", kMissing);
    f.mn = string_member(payload, "mn", kMissing);
    f.mc = string_member(payload, "mc", kMissing);
    parsed.fields = std::move(f);
    return parsed;
}

std::string encode_wire_payload(const SealedEnvelope& settings, const Json& key_block) {
    Json payload = Json::object();
    payload["v"] = kMetaPayloadVersion;
    payload["kdf"] = key_block;
    payload["sn"] = settings.nonce;
    payload["sc"] = settings.ciphertext;
    return compact_json(payload);
}

MetaPayload parse_vault_meta_payload(std::string_view text) {
    Json payload;
    try {
        payload = parse_vault_json(text);
    } catch (const JsonParseError& e) {
        throw Error(std::string("vault meta payload is not JSON: ") + e.what());
    }
    MetaPayload parsed;
    // The key block is optional here and is taken over without being checked, while "sn" and "sc"
    // must be present as texts.
    if (const Json* kdf = member(payload, "kdf")) parsed.kdf = *kdf;
    constexpr std::string_view kMissing = "vault meta payload missing ";
    parsed.sn = string_member(payload, "sn", kMissing);
    parsed.sc = string_member(payload, "sc", kMissing);
    return parsed;
}

std::string utc_from_unix_secs(std::int64_t secs) {
    std::int64_t days = secs / 86400;
    std::int64_t rest = secs % 86400;
    // For -1 second the division gives day 0 and rest -1; the correction makes that day -1 and
    // rest 86399, which prints as 1969-12-31T23:59:59Z.
    if (rest < 0) {  // floor division: times before 1970 fall on the previous day
        rest += 86400;
        days -= 1;
    }
    CivilDay date = civil_from_days(days);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", date.year, date.month, date.day, rest / 3600,
                       rest / 60 % 60, rest % 60);
}

std::optional<std::int64_t> parse_utc_timestamp(std::string_view text) {
    // The shortest accepted form, such as "2024-05-01T12:00:00Z", has 20 characters, which also
    // keeps the digit reads below within the text. Whatever stands between the seconds and the
    // final Z, such as a fraction, does not affect the result.
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text.back() != 'Z') {
        return std::nullopt;
    }
    auto year = digits_at(text, 0, 4);
    auto month = digits_at(text, 5, 2);
    auto day = digits_at(text, 8, 2);
    auto hour = digits_at(text, 11, 2);
    auto minute = digits_at(text, 14, 2);
    auto second = digits_at(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    // Second 60 is let through for leap seconds; 23:59:60 gives the same number as midnight of the
    // next day.
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
        return std::nullopt;
    }
    return days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
}

// Edits the data in place and removes just these two members from each inline entry; the rest of
// the entry stays. Data without a "passkeys" array is left as it is.
void strip_passkey_secrets(Json& data) {
    if (!data.is_object()) return;
    auto it = data.find("passkeys");
    if (it == data.end() || !it->is_array()) return;
    for (Json& entry : *it) {
        if (!entry.is_object()) continue;
        entry.erase("privateKey");
        entry.erase("prfSecret");
    }
}

}  // namespace zolvet::vault_core
