/*
 * Turns one entry of an exported passkey list into a complete record, or into a refusal code. Each
 * text member is read, normalized and checked in turn, and the first failure decides the code. The
 * private key passes through reencode_p256_pkcs8, so the record stores the re-encoded forms and
 * not the bytes that came in. A fresh random secret is added, and the finished record must pass
 * parse_passkey_records before it is handed out. The importer collects the refusal codes in a
 * PasskeyImportReport, which to_json turns into the reply.
 */
#include "vault/passkeys/passkey_import.h"

#include <openssl/crypto.h>

#include <optional>

#include "core/base64.h"
#include "core/error.h"
#include "core/secret_bytes.h"
#include "core/white_space.h"
#include "vault/crypto/wire.h"
#include "vault/passkeys/p256_key.h"
#include "vault/passkeys/passkey_parse.h"

namespace zolvet::vault {
namespace {

// The exact length of a decoded id, whichever spelling it came in.
constexpr std::size_t kCredentialIdBytes = 16;
constexpr std::size_t kMaxUserHandleBytes = 64;
constexpr std::size_t kSecretBytes = 32;
// This limit and the two below count code points and cut longer text; they do not cause a refusal.
constexpr std::size_t kRpNameChars = 128;
constexpr std::size_t kUserNameChars = 256;
// Limits the record's own "name". The userDisplayName member is cut at kUserNameChars instead.
constexpr std::size_t kDisplayNameChars = 64;
constexpr std::string_view kZeroAaguid = "00000000-0000-0000-0000-000000000000";

// A member counts only when it is a JSON string.
std::optional<std::string_view> text_field(const Json& entry, std::string_view key) {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_string()) return std::nullopt;
    return std::string_view(it->get_ref<const std::string&>());
}

// Touches A to Z only and ignores the locale; bytes of multi-byte UTF-8 characters pass through
// unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

std::optional<std::string> decode_b64url(std::string_view text) {
    return decode_base64(text, Base64Alphabet::UrlSafe, Base64Padding::None);
}

std::string encode_b64url(std::span<const std::byte> bytes) {
    return encode_base64(bytes, Base64Alphabet::UrlSafe, Base64Padding::None);
}

std::string encode_b64url(std::string_view bytes) {
    return encode_base64(bytes, Base64Alphabet::UrlSafe, Base64Padding::None);
}

// Gives 0 to 15, or -1 for a character that is not a hex digit. Either case is accepted: 'F' and
// 'f' both give 15.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = ascii_lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The 16 bytes of a UUID written as 32 hex digits, 8-4-4-4-12, {8-4-4-4-12}
// or urn:uuid:8-4-4-4-12.
std::optional<std::string> uuid_bytes(std::string_view text) {
    // 38 is the 36-character dashed form plus two braces, and 45 is the same form after the nine
    // characters of "urn:uuid:". What remains is 36 long, so a wrapped UUID must have its dashes.
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        text = text.substr(1, 36);
    } else if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") {
        text = text.substr(9);
    }
    std::string digits;
    if (text.size() == 36) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
            // Works in both directions: a dash elsewhere and a missing dash at one of the four
            // places are both refused.
            if (dash_place != (text[i] == '-')) return std::nullopt;
            if (!dash_place) digits.push_back(text[i]);
        }
    } else if (text.size() == 32) {
        digits = std::string(text);
    } else {
        return std::nullopt;
    }
    std::string out;
    // Both accepted forms leave exactly 32 digits, as 36 less 4 dashes is 32, so i + 1 stays in
    // range. The pair "4f" becomes 4 * 16 + 15 = 79.
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        int hi = hex_value(digits[i]);
        int lo = hex_value(digits[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

// Reads an id as base64url after a "b64." prefix, otherwise as a UUID first and base64url second.
// The order causes no mix-up: 16 bytes take 22 base64url characters, a length no UUID form has,
// while 32 hex digits read as base64url would give 24 bytes.
std::optional<std::string> credential_id_bytes(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::optional<std::string> bytes;
    if (text.substr(0, 4) == "b64.") {
        bytes = decode_b64url(text.substr(4));
    } else {
        bytes = uuid_bytes(text);
        if (!bytes) bytes = decode_b64url(text);
    }
    if (!bytes || bytes->size() != kCredentialIdBytes) return std::nullopt;
    return bytes;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// YYYY-MM-DDTHH:MM:SSZ, digits where digits go, values not range-checked.
bool utc_second_form(std::string_view t) {
    if (t.size() != 20) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        // In the pattern a 'd' stands for a digit and any other character for itself. The length
        // check above keeps the index inside its 20 characters.
        char want = "dddd-dd-ddTdd:dd:ddZ"[i];
        if (want == 'd' ? !is_digit(t[i]) : t[i] != want) return false;
    }
    return true;
}

// Brings an exported date to whole seconds, or gives nullopt, upon which the caller uses the
// import time instead of refusing the entry.
std::optional<std::string> normalized_creation_date(std::string_view raw) {
    std::string_view text = trim_white_space(raw);
    if (text.empty()) return std::nullopt;
    std::size_t dot = text.find('.');
    // Cutting at the dot also takes the Z behind the fraction, so it is put back:
    // 2024-05-01T10:20:30.123Z becomes 2024-05-01T10:20:30 and then 2024-05-01T10:20:30Z. Without
    // a dot the whole text is kept.
    std::string cut(text.substr(0, dot));
    if (cut.empty() || cut.back() != 'Z') cut.push_back('Z');
    if (!utc_second_form(cut)) return std::nullopt;
    return cut;
}

// Wipes a decoded secret text on every way out.
struct WipeOnExit {
    // A reference, so the string must be declared before the guard and outlive it.
    std::string& text;
    ~WipeOnExit() {
        // OPENSSL_cleanse is used because a plain memset of memory about to be freed may be
        // optimized away.
        if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    }
};

}  // namespace

// These texts become the keys of "reasons" in the report, so changing one changes what readers of
// the report see.
std::string_view refusal_code(ImportRefusal refusal) {
    switch (refusal) {
    case ImportRefusal::Malformed: return "malformed";
    case ImportRefusal::BadCredentialId: return "bad_credential_id";
    case ImportRefusal::BadPrivateKey: return "bad_private_key";
    case ImportRefusal::BadRpId: return "bad_rp_id";
    case ImportRefusal::InvalidRecord: return "invalid_record";
    case ImportRefusal::BadUserHandle: return "bad_user_handle";
    case ImportRefusal::UnsupportedAlgorithm: return "unsupported_algorithm";
    }
    // Reached only by a value outside the enumeration; the switch has no default, which lets
    // compilers warn when a new enumerator is not handled.
    return "malformed";
}

RandomSource system_random_source() {
    return [](std::span<std::byte> out) { vault_core::fill_random(out); };
}

// Checks the input in a fixed order, then draws the secret, then builds the record. An entry with
// both a wrong curve and a bad id is therefore reported as unsupported_algorithm. The caller must
// pass now_text and now_ms for the same moment, since they are stored side by side, and must wipe
// the returned record.
std::variant<ImportedPasskey, ImportRefusal> parse_passkey_import(const Json& entry, const RandomSource& random,
                                                                 std::string_view now_text, std::int64_t now_ms) {
    if (!entry.is_object()) return ImportRefusal::Malformed;

    // Not trimmed: " P-256" is another curve name.
    constexpr std::pair<std::string_view, std::string_view> kAlgorithm[] = {
        {"keyType", "public-key"}, {"keyAlgorithm", "ECDSA"}, {"keyCurve", "P-256"}};
    for (const auto& [key, expected] : kAlgorithm) {
        std::optional<std::string_view> value = text_field(entry, key);
        // A missing or non-string member passes here; the key itself is still checked when it is
        // re-encoded.
        if (value && !ascii_iequals(*value, expected)) return ImportRefusal::UnsupportedAlgorithm;
    }

    std::optional<std::string> credential_id;
    if (auto text = text_field(entry, "credentialId")) credential_id = credential_id_bytes(trim_white_space(*text));
    if (!credential_id) return ImportRefusal::BadCredentialId;

    std::string rp_id;
    if (auto text = text_field(entry, "rpId")) rp_id = std::string(trim_white_space(*text));
    if (rp_id.empty()) return ImportRefusal::BadRpId;
    // Stores one spelling of the domain, so Example.COM and example.com give the same rpId.
    for (char& c : rp_id) c = ascii_lower(c);

    std::optional<std::string> user_handle;
    if (auto text = text_field(entry, "userHandle")) {
        std::string_view trimmed = trim_white_space(*text);
        if (!trimmed.empty()) user_handle = decode_b64url(trimmed);
    }
    // A handle that is missing, empty, undecodable or longer than 64 decoded bytes ends in the
    // same refusal.
    if (!user_handle || user_handle->empty() || user_handle->size() > kMaxUserHandleBytes) {
        return ImportRefusal::BadUserHandle;
    }

    std::optional<P256Key> key;
    if (auto text = text_field(entry, "keyValue")) {
        std::string_view trimmed = trim_white_space(*text);
        if (!trimmed.empty()) {
            std::optional<std::string> decoded = decode_b64url(trimmed);
            if (decoded) {
                SecretBytes der;
                {
                    // The guard's block ends right after the copy into `der`, so the plain string
                    // is cleared before the key is parsed, and also if the copy throws.
                    WipeOnExit wipe{*decoded};
                    der = SecretBytes(std::as_bytes(std::span<const char>(decoded->data(), decoded->size())));
                }
                // Gives nullopt for anything but a P-256 key in the expected form, which the check
                // below reports together with a missing or undecodable value.
                key = reencode_p256_pkcs8(der.view());
            }
        }
    }
    if (!key) return ImportRefusal::BadPrivateKey;

    // counter and discoverable are accepted and have no effect.
    SecretBytes secret(kSecretBytes);
    // A failing random source costs this entry a Malformed refusal and does not end the whole
    // import.
    try {
        random(secret.span());
    } catch (const Error&) {
        return ImportRefusal::Malformed;
    }
    bool all_zero = true;
    // Looks at all the bytes. A real draw of 32 zero bytes is practically impossible, so such a
    // result is refused rather than stored as a predictable secret.
    for (std::byte b : secret.view()) all_zero = all_zero && b == std::byte{0};
    if (all_zero) return ImportRefusal::Malformed;

    // Names are optional: a missing one becomes empty text. Cutting by code points keeps a
    // multi-byte character whole.
    std::string rp_name = std::string(first_code_points(text_field(entry, "rpName").value_or(""), kRpNameChars));
    std::string user_name = std::string(first_code_points(text_field(entry, "userName").value_or(""), kUserNameChars));
    std::string display_name = std::string(first_code_points(text_field(entry, "userDisplayName").value_or(""), kUserNameChars));
    std::optional<std::string> created;
    if (auto text = text_field(entry, "creationDate")) created = normalized_creation_date(*text);
    // An rpName of spaces only stays in "rpName" as it is, but the visible name falls back to the
    // rpId. The null stored for "rpName" below is for empty text only.
    std::string name = trim_white_space(rp_name).empty() ? rp_id : std::string(first_code_points(rp_name, kDisplayNameChars));

    // Re-encoding the 16 bytes gives one text for all input spellings, which is what the
    // importer's duplicate check compares.
    std::string credential_text = encode_b64url(*credential_id);
    Json record = Json::object();
    record["v"] = 1;
    record["credentialId"] = credential_text;
    record["rpId"] = rp_id;
    record["rpName"] = rp_name.empty() ? Json(nullptr) : Json(rp_name);
    record["userHandle"] = encode_b64url(*user_handle);
    record["userName"] = user_name;
    record["userDisplayName"] = display_name;
    record["alg"] = -7;
    record["privateKey"] = encode_b64url(key->pkcs8.view());
    record["publicKey"] = encode_b64url(key->spki.view());
    record["aaguid"] = kZeroAaguid;
    record["signCount"] = 0;
    record["discoverable"] = true;
    record["backupEligible"] = true;
    record["backupState"] = true;
    record["prfSecret"] = encode_b64url(secret.view());
    record["provider"] = "zolvet";
    record["providerRef"] = nullptr;
    record["name"] = name;
    // Only the creation date can come from the export; the update stamps are those of the import.
    record["createdAt"] = created ? *created : std::string(now_text);
    record["updatedAt"] = now_text;
    record["updatedAtMs"] = now_ms;
    record["lastUsedAt"] = nullptr;
    record["lastUsedAtMs"] = nullptr;

    // parse_passkey_records takes a list, so the record is checked inside an array of one. That
    // array holds a second copy of the private key and is wiped whether or not the check passes.
    Json one = Json::array();
    one.push_back(record);
    bool valid = true;
    try {
        parse_passkey_records(one);
    } catch (const Error&) {
        valid = false;
    }
    wipe_json_strings(one);
    if (!valid) {
        // On refusal the original is wiped here, since it does not reach the caller.
        wipe_json_strings(record);
        return ImportRefusal::InvalidRecord;
    }
    return ImportedPasskey{std::move(credential_text), std::move(rp_id), std::move(record)};
}

Json to_json(const PasskeyImportReport& report) {
    // Starts as an object, so a report without refusals gives {} and not null. Two entries without
    // an rpId give {"bad_rp_id": 2}.
    Json reasons = Json::object();
    for (const auto& [code, count] : report.reasons) reasons[code] = count;
    Json out = Json::object();
    out["imported"] = report.imported;
    out["skipped"] = report.skipped;
    out["reasons"] = std::move(reasons);
    return out;
}

}  // namespace zolvet::vault
