/*
 * Checks that a vault export sealed under a password opens again with that password, and that bad
 * passwords and damaged envelopes are refused with the right code and message. Most tests seal at
 * very cheap key derivation costs, change one thing, open, and compare. refusal_of turns a thrown
 * ExportError into a pair that can be compared, opened gives the plain text back, and edited feeds
 * the refusal table with envelopes that differ from a valid one in one respect. Some cases lean on
 * the order of the checks, because an input can break more than one rule.
 */
#include "vault/export/export_envelope.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/base64.h"
#include "core/json.h"

namespace zolvet::vault {
namespace {

// Memory in KiB, passes, lanes. Argon2 needs at least 8 KiB for each lane, so this is its smallest
// valid setting and keeps the many derivations here fast.
const sync::KdfParams kCheap{8, 1, 1};
// Valid JSON with a version of 1 but no format member, which lets it serve as the plaintext
// document case in the refusal table too.
const std::string kDocument = "{\n  \"version\": 1,\n  \"items\": []\n}";
const std::string kPassword = "correct horse";

struct Refusal {
    std::string code;
    std::string message;
};

// Catches ExportError alone, so an exception of another type escapes and fails the test instead of
// passing as a refusal.
Refusal refusal_of(const std::function<void()>& work) {
    try {
        work();
    } catch (const ExportError& e) {
        return {std::string(export_error_code_of(e.kind())), e.message()};
    }
    // This matches no export code, so an envelope that opens when it should not shows up as a
    // plain mismatch. The password test also uses it as the expected value for accepted passwords.
    return {"<opened>", ""};
}

// Copies the text out of the WipedString while it is still alive. The size is passed along, so the
// comparison does not stop at a null byte.
std::string opened(std::string_view envelope, std::string_view password) {
    WipedString text = vault_export_envelope(envelope, password);
    return std::string(text.data(), text.size());
}

TEST(ExportEnvelope, SealsFreshEachTimeAndOpensWhateverTheKeyOrder) {
    std::string first = seal_vault_export(kDocument, kPassword, kCheap);
    std::string second = seal_vault_export(kDocument, kPassword, kCheap);
    Json a = parse_strict(first), b = parse_strict(second);
    // Salt and nonce must both be fresh: the same password and salt give the same key, and a nonce
    // must not repeat under one key.
    EXPECT_NE(a["kdf"]["salt"], b["kdf"]["salt"]);
    EXPECT_NE(a["nonce"], b["nonce"]);
    EXPECT_NE(a["ct"], b["ct"]);
    EXPECT_EQ(opened(first, kPassword), kDocument);
    EXPECT_EQ(opened(second, kPassword), kDocument);

    // The written form: keys in the table's order, indented, no final line break.
    std::vector<std::string> keys;
    // The order survives only because Json keeps members as they were read; a sorting container
    // would put ct first.
    for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"format", "version", "kdf", "nonce", "ct"}));
    EXPECT_TRUE(first.starts_with("{\n  \"format\": \"zolvet-vault-export\",\n  \"version\": 1,\n  \"kdf\": {\n"
                                  "    \"algo\": \"argon2id\",\n"));
    EXPECT_TRUE(first.ends_with("\"\n}"));

    // Reordered, with extra members at both levels: still opens.
    Json reordered = Json::object();
    reordered["extra"] = true;
    // Puts the members back in reverse, with format last, so the opening cannot depend on meeting
    // format or version early in the text.
    for (auto key : {"ct", "nonce", "kdf", "version", "format"}) reordered[key] = a[key];
    reordered["kdf"]["note"] = "x";
    EXPECT_EQ(opened(to_compact(reordered), kPassword), kDocument);
}

// A valid envelope at the cheapest costs, changed by `edit`.
std::string edited(const std::function<void(Json&)>& edit) {
    Json envelope = parse_strict(seal_vault_export(kDocument, kPassword, kCheap));
    edit(envelope);
    // Written compactly, unlike the indented form that sealing gives, so each edited case also
    // relies on the opening not caring about whitespace.
    return to_compact(envelope);
}

// Flips the lowest bit of one decoded byte and encodes again. The text stays valid base64 of the
// same length, so the length and format checks pass and the change is met only when decrypting.
// The index must lie inside the decoded bytes.
std::string flip_byte(const std::string& base64_text, std::size_t index) {
    std::string bytes = *decode_base64(base64_text);
    bytes[index] = static_cast<char>(bytes[index] ^ 0x01);
    return encode_base64(bytes);
}

TEST(ExportEnvelope, OpeningRefusesInTheOrderOfItsChecks) {
    struct Case {
        std::string name;
        std::string envelope;
        std::string password;
        std::string code;
        std::string message;  // empty: not checked
    };
    // Shared by the cases that vary only the password; the cases that damage an envelope seal
    // their own through edited.
    const std::string good = seal_vault_export(kDocument, kPassword, kCheap);
    // The first case has an envelope that is not JSON, so its code proves that the password is
    // looked at before parsing. Costs of 262145 KiB and 25 passes are each one above the cap. 16
    // lanes in 64 KiB pass the caps, but Argon2 needs 8 * 16 = 128 KiB, so its own check refuses
    // them. The tag follows the ciphertext, which is as long as the text, so index size() + 15 is
    // the last of the tag's 16 bytes.
    std::vector<Case> cases = {
        {"empty password", "not even json", "", "export_password_required", "no export password supplied"},
        {"1025-byte password", good, std::string(1025, 'p'), "export_password_wrong", "envelope did not open"},
        {"not json", "{\"format\":", kPassword, "export_corrupt", ""},
        {"plaintext document", kDocument, kPassword, "export_unsupported", "not a zolvet vault export"},
        {"array", "[1]", kPassword, "export_unsupported", "not a zolvet vault export"},
        {"version as text", edited([](Json& e) { e["version"] = "1"; }), kPassword, "export_unsupported",
         "export version None unsupported"},
        {"version 1.0", edited([](Json& e) { e["version"] = 1.0; }), kPassword, "export_unsupported",
         "export version None unsupported"},
        {"version 2", edited([](Json& e) { e["version"] = 2u; }), kPassword, "export_unsupported",
         "export version Some(2) unsupported"},
        {"no nonce", edited([](Json& e) { e.erase("nonce"); }), kPassword, "export_corrupt",
         "envelope unparseable: missing field `nonce`"},
        {"cost as text", edited([](Json& e) { e["kdf"]["tCost"] = "1"; }), kPassword, "export_corrupt", ""},
        {"other algorithm", edited([](Json& e) { e["kdf"]["algo"] = "scrypt"; }), kPassword, "export_unsupported",
         "export kdf scrypt unsupported"},
        {"memory above the cap", edited([](Json& e) { e["kdf"]["mCostKib"] = 262145u; }), kPassword,
         "export_unsupported", "export kdf cost out of range (m=262145 t=1 p=1)"},
        {"25 passes", edited([](Json& e) { e["kdf"]["tCost"] = 25u; }), kPassword, "export_unsupported", ""},
        {"16 lanes in 64 KiB", edited([](Json& e) { e["kdf"]["pCost"] = 16u, e["kdf"]["mCostKib"] = 64u; }),
         kPassword, "export_unsupported", "argon2 params invalid: Memory cost is too small"},
        {"17-byte salt", edited([](Json& e) { e["kdf"]["salt"] = encode_base64(std::string(17, 's')); }), kPassword,
         "export_corrupt", "export salt is 17 bytes, expected 16"},
        {"salt without its final =",
         edited([](Json& e) {
             // 16 bytes encode to 24 characters ending in two padding signs. Dropping one leaves
             // 23, which must be refused: the padding has to be exact.
             std::string salt = e["kdf"]["salt"];
             e["kdf"]["salt"] = salt.substr(0, salt.size() - 1);
         }),
         kPassword, "export_corrupt", ""},
        {"11-byte nonce", edited([](Json& e) { e["nonce"] = encode_base64(std::string(11, 'n')); }), kPassword,
         "export_corrupt", "export nonce is 11 bytes, expected 12"},
        {"15-byte ct", edited([](Json& e) { e["ct"] = encode_base64(std::string(15, 'c')); }), kPassword,
         "export_corrupt", "export ciphertext shorter than its tag"},
        {"ct not base64", edited([](Json& e) { e["ct"] = "!!!!"; }), kPassword, "export_corrupt", ""},
        {"changed salt byte", edited([](Json& e) { e["kdf"]["salt"] = flip_byte(e["kdf"]["salt"], 15); }), kPassword,
         "export_password_wrong", "envelope did not open"},
        {"changed nonce byte", edited([](Json& e) { e["nonce"] = flip_byte(e["nonce"], 0); }), kPassword,
         "export_password_wrong", ""},
        {"changed ct byte", edited([](Json& e) { e["ct"] = flip_byte(e["ct"], 3); }), kPassword,
         "export_password_wrong", ""},
        {"changed tag byte", edited([](Json& e) { e["ct"] = flip_byte(e["ct"], kDocument.size() + 15); }), kPassword,
         "export_password_wrong", ""},
        {"wrong password", good, "correct horsf", "export_password_wrong", ""},
        {"no floor when opening", good, "x", "export_password_wrong", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Refusal r = refusal_of([&] { vault_export_envelope(c.envelope, c.password); });
        EXPECT_EQ(r.code, c.code);
        if (!c.message.empty()) {
            EXPECT_EQ(r.message, c.message);
        }
    }
}

TEST(ExportEnvelope, TheCostCapsAreInclusive) {
    // 262,144 KiB, 24 passes and 16 lanes pass the range test: the opening
    // then runs the derivation and fails only on the password.
    std::string envelope = edited([](Json& e) {
        e["kdf"]["mCostKib"] = 262144u;
        e["kdf"]["pCost"] = 16u;
    });
    // The password is the right one, but other costs derive another key. The wrong password code
    // therefore shows that the caps let the derivation run.
    EXPECT_EQ(refusal_of([&] { vault_export_envelope(envelope, kPassword); }).code, "export_password_wrong");
    // Starts again from the cheap memory cost, so no run has to make 24 passes over 256 MiB.
    envelope = edited([](Json& e) { e["kdf"]["tCost"] = 24u; });
    EXPECT_EQ(refusal_of([&] { vault_export_envelope(envelope, kPassword); }).code, "export_password_wrong");
}

TEST(ExportEnvelope, AnOpenedPayloadThatIsNotUtf8IsCorrupt) {
    // 0xC3 opens a two-byte UTF-8 sequence and 0x28 cannot continue one. Sealing takes the bytes
    // as they are, so the fault appears only after a successful decryption and must not be
    // reported as a wrong password.
    std::string envelope = seal_vault_export("{\"a\":\"\xC3\x28\"}", kPassword, kCheap);
    Refusal r = refusal_of([&] { vault_export_envelope(envelope, kPassword); });
    EXPECT_EQ(r.code, "export_corrupt");
    EXPECT_TRUE(r.message.starts_with("sealed payload not utf-8: ")) << r.message;
}

TEST(ExportPassword, RulesCountCharactersButCapBytes) {
    const std::string two_byte = "\xC3\xA9";          // é
    const std::string four_byte = "\xF0\x9F\x94\x91";  // U+1F511
    std::string eight_two_byte, seven_four_byte;
    for (int i = 0; i < 8; ++i) eight_two_byte += two_byte;
    for (int i = 0; i < 7; ++i) seven_four_byte += four_byte;
    struct Case {
        std::optional<std::string> password;
        std::string code;
    };
    // The minimum is 8 characters and the maximum 1024 bytes. Seven four-byte characters make 28
    // bytes and are still too short, while eight two-byte ones make 16 bytes and pass.
    const Case cases[] = {
        {std::nullopt, "export_password_required"},
        {"", "export_password_required"},
        {"1234567", "export_password_too_short"},
        {seven_four_byte, "export_password_too_short"},
        {eight_two_byte, "<opened>"},
        {"12345678", "<opened>"},
        {std::string(1024, 'p'), "<opened>"},
        {std::string(1025, 'p'), "export_password_too_long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password.value_or("<none>").substr(0, 20));
        std::optional<std::string_view> view;
        // The view points into the case's own string, which outlives the call. It stays unset for
        // a password that was not given at all, which gets the same code as an empty one.
        if (c.password) view = *c.password;
        EXPECT_EQ(refusal_of([&] { check_export_password(view); }).code, c.code);
    }
    // The longest password seals and opens; sealing applies the rules again.
    std::string longest(1024, 'p');
    EXPECT_EQ(opened(seal_vault_export(kDocument, longest, kCheap), longest), kDocument);
    EXPECT_EQ(opened(seal_vault_export(kDocument, eight_two_byte, kCheap), eight_two_byte), kDocument);
    EXPECT_EQ(refusal_of([&] { seal_vault_export(kDocument, "short", kCheap); }).code, "export_password_too_short");
}

TEST(ExportKey, DerivationBoundsAreThoseOfArgon2) {
    std::string salt(16, 's');
    // Only a view of salt, which must stay alive and unchanged for the derivations below.
    auto salt_bytes = std::as_bytes(std::span<const char>(salt));
    EXPECT_EQ(derive_export_key("password", salt_bytes, kCheap).size(), 32u);
    // In turn: 7 KiB where one lane needs 8, no passes, no lanes, and 64 KiB where 16 lanes need
    // 128.
    for (sync::KdfParams bad : {sync::KdfParams{7, 1, 1}, sync::KdfParams{8, 0, 1}, sync::KdfParams{8, 1, 0},
                                sync::KdfParams{64, 1, 16}}) {
        Refusal r = refusal_of([&] { derive_export_key("password", salt_bytes, bad); });
        EXPECT_EQ(r.code, "export_unsupported");
        EXPECT_TRUE(r.message.starts_with("argon2 params invalid: ")) << r.message;
    }
}

}  // namespace
}  // namespace zolvet::vault
