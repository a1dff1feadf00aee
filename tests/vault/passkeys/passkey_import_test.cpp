/*
 * Checks the import of P-256 passkeys: which private keys are re-encoded, which entries become
 * records, which refusal code the others get, and how a report counts them. The key tests build
 * DER as hex through small nested helpers and compare canonical hex. The entry tests start from
 * one minimal accepted entry, change a single member, and pass it to the parser with a counting
 * random source and a fixed time, so results repeat exactly. The key constants feed both halves,
 * so a change to one of them moves expectations throughout.
 */
#include "vault/passkeys/passkey_import.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/error.h"
#include "core/hex.h"
#include "vault/passkeys/p256_key.h"

namespace zolvet::vault {
namespace {

// A P-256 key as python3-cryptography writes it (PKCS#8 with the public
// point, no curve in the inner key), the same key as SEC1 and its SPKI.
const std::string kScalar = "1f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c5b6a7988";
// Uncompressed point: the 04 prefix, then x and y of 32 bytes each, 65 bytes in all. It must
// belong to kScalar, because a public key that does not match the scalar is refused.
const std::string kPoint =
    "04bd7c73b88b2e9b4ceda62022b2da8be13193a5b56edc26e7df7842e24cd0b5eb0605ada7bda83ac6a2b80d7e314040fa47ff16b83bac85"
    "cedb014451bb7ce71a";
// Built from kScalar and kPoint while the program starts. Strings at namespace scope in one source
// file are initialised in order of definition, so those two have to stay above this one.
const std::string kPkcs8 =
    "308187020100301306072a8648ce3d020106082a8648ce3d030107046d306b0201010420" + kScalar + "a144034200" + kPoint;
const std::string kSpki = "3059301306072a8648ce3d020106082a8648ce3d030107034200" + kPoint;
const std::string kSec1 = "307702010104" "20" + kScalar + "a00a06082a8648ce3d030107a144034200" + kPoint;
const std::string kP384 =
    "3081b6020100301006072a8648ce3d020106052b8104002204819e30819b0201010430a314e12bab37b76f1a62215335ccb433718e65ab95"
    "67452773139b093935aba95d00dbf4de5823b5eda7e0a329ac572fa16403620004ccb338a4b3403e9411c03990117f8c8c20492547fa8a"
    "9acce0e4878be54623ddb3af4db1fe722c0748ffb10e9b30b09275425abaf1615c2eee76c1d4cfedab2d4a3869232ab330c168f602c08da"
    "22e0d515d3ab1bfce3fe8f49903568d7bfbf9";
// The leading 3013 is the SEQUENCE header for 19 bytes of content. Some refused cases drop it with
// substr(4) and wrap the content in a different header.
const std::string kAlgorithm = "301306072a8648ce3d020106082a8648ce3d030107";
// The group order n. Valid scalars run from 1 to n - 1, and the tests probe 0, n - 1, n and a
// value above n.
const std::string kOrder = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

// Bad hex fails the test without stopping it, and the caller then goes on with whatever
// bytes_or_error holds.
std::string bytes(std::string_view hex) {
    HexDecoded d = try_decode_hex(hex);
    EXPECT_TRUE(d.ok) << hex;
    return d.bytes_or_error;
}

std::string hex_len(std::size_t n) {
    // Short and one-byte long forms only: the test structures stay below 256 bytes.
    return n < 0x80 ? fmt::format("{:02x}", n) : fmt::format("81{:02x}", n);
}

// DER of a tag and hex content.
std::string tlv(std::string_view tag, const std::string& content) {
    // Two hex digits make one byte, so the length is half the text: 64 digits of scalar under tag
    // 04 give 0420 and then the scalar.
    return std::string(tag) + hex_len(content.size() / 2) + content;
}

// Nests the inner key in a SEQUENCE inside an OCTET STRING, after the outer version and the
// algorithm. The lengths are computed here, so a case built this way is refused for its content
// and not for a broken length.
std::string pkcs8_of(const std::string& ec_body, const std::string& algorithm = kAlgorithm, std::string version = "00") {
    return tlv("30", "0201" + version + algorithm + tlv("04", tlv("30", ec_body)));
}

// The inner key: version 1, the scalar, then whatever the case appends, such as the tagged curve
// or public key.
std::string ec_body(const std::string& scalar, const std::string& extra = "") {
    return "020101" + tlv("04", scalar) + extra;
}

// Joins both encodings with a bar so that one comparison covers the private and the public form;
// nullopt means the key was refused.
std::optional<std::string> reencoded(const std::string& hex) {
    // The span below only views this string, so it needs a name that outlives the call.
    std::string der = bytes(hex);
    auto key = reencode_p256_pkcs8(std::as_bytes(std::span<const char>(der.data(), der.size())));
    if (!key) return std::nullopt;
    return to_hex(key->pkcs8.view()) + "|" + to_hex(key->spki.view());
}

TEST(P256Key, AcceptedFormsWriteTheCanonicalBytes) {
    const std::string canonical = kPkcs8 + "|" + kSpki;
    // The 00 after the BIT STRING header is its count of unused bits. A refused case puts 01
    // there.
    const std::string public_key = tlv("a1", tlv("03", "00" + kPoint));
    const std::string curve = tlv("a0", "06082a8648ce3d030107");
    struct Case {
        const char* what;
        std::string hex;
    } cases[] = {
        {"as written by another tool", kPkcs8},
        {"named curve inside", pkcs8_of(ec_body(kScalar, curve + public_key))},
        {"no public key inside", pkcs8_of(ec_body(kScalar))},
        {"version 1 with the same public key outside",
         tlv("30", "020101" + kAlgorithm + tlv("04", tlv("30", ec_body(kScalar))) + tlv("81", "00" + kPoint))},
        {"attributes", tlv("30", "020100" + kAlgorithm + tlv("04", tlv("30", ec_body(kScalar))) + tlv("a0", "0500"))},
    };
    // Optional parts may be present, absent or placed outside the inner key, yet each form must
    // yield the same bytes, those of kPkcs8 and kSpki.
    for (const Case& c : cases) EXPECT_EQ(reencoded(c.hex), canonical) << c.what;

    // 24 scalar bytes count as left-padded with zeros.
    std::string short_scalar(48, '1');
    auto padded = reencoded(pkcs8_of(ec_body(short_scalar)));
    ASSERT_TRUE(padded);
    // The padded key has the full canonical size: 138 bytes of PKCS#8 and 91 of SPKI, two hex
    // digits each, plus the bar, 459 characters.
    EXPECT_EQ(padded->size(), 2 * (138 + 91) + 1);
    // 48 digits are 24 bytes, so 8 zero bytes, 16 digits, fill the scalar up to the 32 that 0420
    // announces.
    EXPECT_NE(padded->find("0420" + std::string(16, '0') + short_scalar), std::string::npos);
    // n - 1 is the largest scalar.
    EXPECT_TRUE(reencoded(pkcs8_of(ec_body(kOrder.substr(0, 62) + "50"))));
}

TEST(P256Key, RefusedForms) {
    std::string other_point = kPoint;
    // Changes one digit of x, past the 04 prefix. The condition makes sure that the digit really
    // differs, whatever kPoint holds there.
    other_point[10] = other_point[10] == '0' ? '1' : '0';
    // Cases sit just past a limit or break one DER rule. 23 scalar bytes fail where 24 pass above,
    // and 33 fail even when the extra byte is a leading zero. The long-form case writes the length
    // 19 as 8113, though DER demands the single byte 13.
    struct Case {
        const char* what;
        std::string hex;
    } cases[] = {
        {"bare SEC1", kSec1},
        {"P-384", kP384},
        {"empty", ""},
        {"explicit parameters", pkcs8_of(ec_body(kScalar), tlv("30", "06072a8648ce3d0201" + tlv("30", "020101")))},
        {"algorithm with extra member", pkcs8_of(ec_body(kScalar), tlv("30", kAlgorithm.substr(4) + "0500"))},
        {"another curve inside", pkcs8_of(ec_body(kScalar, tlv("a0", "06052b81040022")))},
        {"public key of another scalar", pkcs8_of(ec_body(kScalar, tlv("a1", tlv("03", "00" + other_point))))},
        {"public key with unused bits", pkcs8_of(ec_body(kScalar, tlv("a1", tlv("03", "01" + kPoint))))},
        {"scalar 0", pkcs8_of(ec_body(std::string(64, '0')))},
        {"scalar n", pkcs8_of(ec_body(kOrder))},
        {"scalar above n", pkcs8_of(ec_body(std::string(64, 'f')))},
        {"23 scalar bytes", pkcs8_of(ec_body(std::string(46, '1')))},
        {"33 scalar bytes", pkcs8_of(ec_body("00" + kScalar))},
        {"inner version 0", pkcs8_of("020100" + tlv("04", kScalar))},
        {"outer version 2", pkcs8_of(ec_body(kScalar), kAlgorithm, "02")},
        {"trailing byte", kPkcs8 + "00"},
        {"trailing byte inside", pkcs8_of(ec_body(kScalar) + "0500")},
        {"long form for a short length",
         tlv("30", "020100" "308113" + kAlgorithm.substr(4) + tlv("04", tlv("30", ec_body(kScalar))))},
        {"indefinite length", "3080" + kPkcs8.substr(6) + "0000"},
        {"truncated", kPkcs8.substr(0, kPkcs8.size() - 2)},
    };
    for (const Case& c : cases) EXPECT_EQ(reencoded(c.hex), std::nullopt) << c.what;
}

std::string b64url(std::string_view raw) { return encode_base64(raw, Base64Alphabet::UrlSafe, Base64Padding::None); }

const std::string kCredBytes = bytes("00112233445566778899aabbccddeeff");
constexpr std::string_view kNow = "2026-12-18T10:00:00Z";
// The same instant as kNow plus 123 ms, a part that the text form does not carry.
constexpr std::int64_t kNowMs = 1'797'588'000'123;

// Holds only the members an accepted entry needs, so everything else in its record shows a
// default.
Json entry() {
    Json e = Json::object();
    e["credentialId"] = b64url(kCredBytes);
    e["rpId"] = "example.com";
    e["userHandle"] = b64url("user-1");
    e["keyValue"] = b64url(bytes(kPkcs8));
    return e;
}

// Call number k fills the buffer with k, k+1, k+2 and so on. The count sits behind a shared
// pointer, so copies of the source continue one sequence instead of restarting it.
RandomSource counting_random() {
    auto n = std::make_shared<int>(0);
    return [n](std::span<std::byte> out) {
        ++*n;
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::byte>(i + *n);
    };
}

// The default argument is evaluated anew on each call, so every outcome starts with a fresh count.
std::string outcome(const Json& e, const RandomSource& random = counting_random()) {
    auto parsed = parse_passkey_import(e, random, kNow, kNowMs);
    if (auto* r = std::get_if<ImportRefusal>(&parsed)) return std::string(refusal_code(*r));
    return "ok";
}

Json record_of(const Json& e) {
    auto parsed = parse_passkey_import(e, counting_random(), kNow, kNowMs);
    if (auto* r = std::get_if<ImportRefusal>(&parsed)) ADD_FAILURE() << refusal_code(*r);
    // After a refusal this std::get throws, which ends the test; the failure added above has
    // already named the code.
    return std::get<ImportedPasskey>(parsed).record;
}

// A discarded value removes the member, while any other value, JSON null included, is stored under
// the key.
Json with(std::string_view key, Json value) {
    Json e = entry();
    if (value.is_discarded()) e.erase(std::string(key));
    else e[std::string(key)] = std::move(value);
    return e;
}

const Json kAbsent = Json(Json::value_t::discarded);

TEST(ParsePasskeyImport, TheRecordAnAcceptedEntryMakes) {
    Json r = record_of(entry());
    std::vector<std::string> keys;
    for (auto& [k, v] : r.items()) keys.push_back(k);
    // Compares the names as a list, so adding, dropping or reordering a member of the record fails
    // here.
    EXPECT_EQ(keys, (std::vector<std::string>{"v", "credentialId", "rpId", "rpName", "userHandle", "userName",
                                              "userDisplayName", "alg", "privateKey", "publicKey", "aaguid",
                                              "signCount", "discoverable", "backupEligible", "backupState",
                                              "prfSecret", "provider", "providerRef", "name", "createdAt",
                                              "updatedAt", "updatedAtMs", "lastUsedAt", "lastUsedAtMs"}));
    EXPECT_EQ(r["credentialId"], "ABEiM0RVZneImaq7zN3u_w");
    EXPECT_EQ(r["rpName"], nullptr);
    // Without an rpName the record's name falls back to the rpId.
    EXPECT_EQ(r["name"], "example.com");
    EXPECT_EQ(r["privateKey"], b64url(bytes(kPkcs8)));
    EXPECT_EQ(r["publicKey"], b64url(bytes(kSpki)));
    // 43 unpadded base64 characters stand for 32 bytes.
    EXPECT_EQ(r["prfSecret"].get<std::string>().size(), 43u);
    EXPECT_EQ(r["createdAt"], kNow);
    EXPECT_EQ(r["updatedAt"], kNow);
    EXPECT_EQ(r["updatedAtMs"], kNowMs);
    EXPECT_EQ(to_compact(r["aaguid"]), "\"00000000-0000-0000-0000-000000000000\"");
    EXPECT_EQ(r["provider"], "zolvet");
}

TEST(ParsePasskeyImport, Refusals) {
    // 32 bytes of text. The b64. prefix is accepted with 16 bytes in the next test, so here it is
    // the length that fails.
    std::string k64 = b64url(std::string(32, 'k'));
    // A blank or non-text rpId gives bad_rp_id, but one that is present and malformed, such as a
    // 64-character label, gives invalid_record. User handles may have up to 64 bytes.
    struct Case {
        Json entry;
        std::string want;
    } cases[] = {
        {Json::array(), "malformed"},
        {Json("text"), "malformed"},
        {with("keyType", "PUBLIC-KEY"), "ok"},
        {with("keyAlgorithm", "ecdsa"), "ok"},
        {with("keyCurve", "p-256"), "ok"},
        {with("keyCurve", "P-384"), "unsupported_algorithm"},
        {with("keyCurve", " P-256"), "unsupported_algorithm"},
        {with("keyType", 5), "ok"},  // not a text: absent
        {with("credentialId", kAbsent), "bad_credential_id"},
        {with("credentialId", "  "), "bad_credential_id"},
        {with("credentialId", "b64." + k64), "bad_credential_id"},
        {with("credentialId", b64url(kCredBytes) + "=="), "bad_credential_id"},
        {with("credentialId", "00112233-4455-6677-8899-aabbccddeefg"), "bad_credential_id"},
        {with("rpId", "   "), "bad_rp_id"},
        {with("rpId", 7), "bad_rp_id"},
        {with("rpId", "exa mple.com"), "invalid_record"},
        {with("rpId", std::string(64, 'a') + ".com"), "invalid_record"},
        {with("userHandle", kAbsent), "bad_user_handle"},
        {with("userHandle", b64url(std::string(65, 'u'))), "bad_user_handle"},
        {with("userHandle", b64url(std::string(64, 'u'))), "ok"},
        {with("keyValue", kAbsent), "bad_private_key"},
        {with("keyValue", b64url(bytes(kP384))), "bad_private_key"},
        {with("keyValue", b64url(bytes(kSec1))), "bad_private_key"},
        {with("keyValue", b64url(bytes(kPkcs8)) + "=="), "bad_private_key"},
        {with("keyValue", encode_base64(bytes(kPkcs8))), "bad_private_key"},  // the standard alphabet
        {with("counter", "7"), "ok"},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(c.entry), c.want) << c.entry.dump();
    // The first failing step decides.
    Json both = with("keyCurve", "P-384");
    // Missing the id alone would give bad_credential_id; the curve is checked earlier, so its code
    // wins.
    both.erase("credentialId");
    EXPECT_EQ(outcome(both), "unsupported_algorithm");

    // An exception from the random source must come back as a refusal and not escape the parser.
    // Output of nothing but zeros is refused the same way.
    auto failing = [](std::span<std::byte>) { throw Error("OS RNG failed: no"); };
    auto zeros = [](std::span<std::byte> out) { std::fill(out.begin(), out.end(), std::byte{0}); };
    EXPECT_EQ(outcome(entry(), failing), "malformed");
    EXPECT_EQ(outcome(entry(), zeros), "malformed");
}

// The bare 32 hex digits would also read as base64url for 24 bytes, so the hex reading has to win.
// Surrounding blanks are trimmed.
TEST(ParsePasskeyImport, CredentialIdFormsGiveOneId) {
    for (std::string form : {"b64." + b64url(kCredBytes), std::string("00112233-4455-6677-8899-AABBCCDDEEFF"),
                             std::string("{00112233-4455-6677-8899-aabbccddeeff}"),
                             std::string("urn:uuid:00112233-4455-6677-8899-aabbccddeeff"),
                             std::string("00112233445566778899aabbccddeeff"), " " + b64url(kCredBytes) + "\n"}) {
        EXPECT_EQ(record_of(with("credentialId", form))["credentialId"], "ABEiM0RVZneImaq7zN3u_w") << form;
    }
}

TEST(ParsePasskeyImport, TextsNamesAndDates) {
    EXPECT_EQ(record_of(with("rpId", " Example.COM "))["rpId"], "example.com");

    std::string long_name;
    for (int i = 0; i < 200; ++i) long_name += (i % 2) ? "\xC3\xA9" : "n";  // 200 characters, 300 bytes
    Json r = record_of(with("rpName", long_name));
    // Each pair of characters takes 3 bytes, so 128 characters are 64 pairs, 192 bytes. A cut
    // after 128 bytes would split a two-byte character.
    EXPECT_EQ(r["rpName"].get<std::string>(), long_name.substr(0, 192));  // 128 characters
    EXPECT_EQ(r["name"].get<std::string>(), long_name.substr(0, 96));     // 64 characters
    Json blanks = record_of(with("rpName", "   "));
    EXPECT_EQ(blanks["rpName"], "   ");
    // A blank rpName is stored as given but does not serve as the name.
    EXPECT_EQ(blanks["name"], "example.com");
    // An overlong user name is shortened, not refused.
    EXPECT_EQ(record_of(with("userName", std::string(300, 'u')))["userName"].get<std::string>().size(), 256u);

    struct Date {
        Json given;
        std::string want;
    } dates[] = {
        {"2024-03-05T10:20:30.123Z", "2024-03-05T10:20:30Z"}, {"2024-03-05T10:20:30", "2024-03-05T10:20:30Z"},
        {"2024-03-05T10:20:30.5+02:00", "2024-03-05T10:20:30Z"}, {"2024-03-05T10:20:30+02:00", std::string(kNow)},
        {"2024-03-05", std::string(kNow)}, {"2024-13-45T99:99:99Z", "2024-13-45T99:99:99Z"},
        {" 2024-03-05T10:20:30Z ", "2024-03-05T10:20:30Z"}, {17, std::string(kNow)}, {"", std::string(kNow)},
    };
    // Only the shape of a date counts, so month 13 passes through. A fraction is dropped, and a
    // bare date, a number or an empty text yields the time of the import.
    for (const Date& d : dates) EXPECT_EQ(record_of(with("creationDate", d.given))["createdAt"], d.want) << d.given;

    Json flags = record_of(with("discoverable", "false"));
    // The text "false" is not a boolean, so the default of true stands.
    EXPECT_EQ(flags["discoverable"], true);
    EXPECT_EQ(flags["signCount"], 0);

    // One import: the same time, different secrets.
    RandomSource random = counting_random();
    // Both calls draw from one source, whose count moves on between them; a fresh source for each
    // would repeat the same secret.
    auto a = std::get<ImportedPasskey>(parse_passkey_import(entry(), random, kNow, kNowMs)).record;
    auto b = std::get<ImportedPasskey>(parse_passkey_import(entry(), random, kNow, kNowMs)).record;
    EXPECT_EQ(a["updatedAtMs"], b["updatedAtMs"]);
    EXPECT_NE(a["prfSecret"], b["prfSecret"]);
}

TEST(PasskeyImportReport, SerialisedInByteOrder) {
    PasskeyImportReport report;
    EXPECT_EQ(to_compact(to_json(report)), R"({"imported":0,"skipped":0,"reasons":{}})");
    report.imported = 2;
    report.skip("malformed");
    report.skip("bad_rp_id");
    report.skip("malformed");
    // Each skip raises the total and the count of its reason, 1 + 2 = 3 here. The reasons come out
    // sorted, although malformed was recorded first.
    EXPECT_EQ(to_compact(to_json(report)), R"({"imported":2,"skipped":3,"reasons":{"bad_rp_id":1,"malformed":2}})");
}

}  // namespace
}  // namespace zolvet::vault
