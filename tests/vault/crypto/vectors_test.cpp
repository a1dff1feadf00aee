// Known answers from make_vectors.py, and a round trip the other way: what
// this library seals is opened by the Python script.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/base64.h"
#include "core/json_canonical.h"
#include "vault/crypto/aad.h"
#include "vault/crypto/wire.h"
#include "vault/crypto/wrap.h"
#include "vector_file.h"

namespace zolvet::vault_core {
namespace {

using testing::key_from_b64;
using testing::vectors;

// The text must be valid base64 of at least n.size() bytes: the optional is dereferenced at once
// and the copy takes a fixed count without looking at raw.size().
Nonce nonce_of(const Json& text) {
    std::string raw = *decode_base64(text.get<std::string>());
    Nonce n{};
    std::memcpy(n.data(), raw.data(), n.size());
    return n;
}

TEST(PythonVectors, CanonicalTextOfTheKeyBlock) {
    EXPECT_EQ(canonical_json(vectors()["settingsBlock"]), vectors()["settingsBlockCanonical"].get<std::string>());
}

// With key, nonce, associated data and plaintext all fixed, GCM gives one possible result, so
// equal bytes after resealing also prove that both sides write the same JSON text. Opening alone
// would not show that, because json_equal compares values.
TEST(PythonVectors, PythonSealedEnvelopesOpenHereAndResealByteForByte) {
    const Json& v = vectors();
    SecretBytes key = key_from_b64(v["dek"]);
    const std::string vault = v["vaultId"], item = v["itemId"];
    // env and value refer into the static document behind vectors(), which outlives the array, so
    // nothing is copied.
    struct Case {
        std::string_view name;
        std::string aad;
        const Json& env;
        const Json& value;
    };
    // Each envelope is tied to its own associated data. The meta row expects the padded value,
    // since that is the form that was sealed, and the settings row derives its associated data
    // from the whole settings block.
    const Case cases[] = {
        {"item", item_aad(vault, item), v["item"], v["item"]["data"]},
        {"meta", item_meta_aad(vault, item), v["meta"], v["meta"]["padded"]},
        {"settings", settings_aad(vault, v["settingsBlock"]), v["settings"], v["settings"]["value"]},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json opened = vault_decrypt(key.view(), c.aad, c.env["n"].get<std::string>(), c.env["c"].get<std::string>());
        EXPECT_TRUE(json_equal(opened, c.value));
        // vault_encrypt_json takes the nonce from the caller, which is what makes a repeatable
        // seal possible; seal_vault_json gives a different nonce on each of two calls.
        SealedEnvelope again = vault_encrypt_json(key.view(), c.aad, c.value, nonce_of(c.env["n"]));
        EXPECT_EQ(again.nonce, c.env["n"].get<std::string>());
        EXPECT_EQ(again.ciphertext, c.env["c"].get<std::string>());
    }
    // Comparing the compact text directly separates a serialization difference from a cipher
    // difference when the loop above fails.
    EXPECT_EQ(compact_json(v["item"]["data"]), v["item"]["compact"].get<std::string>());
    // Padding starts here from the unpadded value, so the amount and place of the padding are
    // checked as well, not just its survival through sealing.
    Json padded = pad_payload_json(v["meta"]["value"]);
    EXPECT_EQ(compact_json(padded), v["meta"]["paddedCompact"].get<std::string>());
}

TEST(PythonVectors, PayloadTextsMatch) {
    const Json& v = vectors();
    EXPECT_EQ(build_item_payload(v["item"]["n"].get<std::string>(), v["item"]["c"].get<std::string>(),
                                 v["meta"]["n"].get<std::string>(), v["meta"]["c"].get<std::string>(), "login"),
              v["itemPayload"].get<std::string>());
    EXPECT_EQ(encode_wire_payload({v["settings"]["n"], v["settings"]["c"]}, v["settingsBlock"]),
              v["metaPayload"].get<std::string>());
}

// Runs the Python side over a file of cases; true when it agreed with all.
bool python_agrees(const Json& cases) {
    // Process id and test name together keep parallel test programs, and the two tests that call
    // this, from writing to the same file.
    auto path = std::filesystem::temp_directory_path() /
                ("vault_core_cross_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".json");
    {
        // The inner scope closes the stream, and so flushes it, before the script is started;
        // otherwise Python could read a file that is still partly in the buffer.
        std::ofstream out(path, std::ios::binary);
        out << compact_json(cases);
    }
    std::string cmd = std::string("/usr/bin/python3 ") + ZOLVET_VAULT_VECTOR_SCRIPT + " verify " + path.string();
    // Zero needs both a started interpreter and a script that exits with success, so a missing
    // python3 also fails the test.
    int rc = std::system(cmd.c_str());
    // The file is removed before the result is looked at, so a failed check leaves nothing behind.
    std::filesystem::remove(path);
    return rc == 0;
}

TEST(PythonCrossCheck, EnvelopesSealedHereOpenInPython) {
    const Json& v = vectors();
    SecretBytes key = key_from_b64(v["dek"]);
    // The two escaped bytes are the UTF-8 form of é, so the item id puts non-ASCII text into the
    // associated data on both sides.
    const std::string vault = v["vaultId"], item = "item-\xc3\xa9";
    Json cases = Json::array();
    // Seals one value and records next to it all the inputs Python needs to rebuild the associated
    // data, plus the value it should find.
    auto add = [&](std::string_view type, const std::string& aad, const Json& value, bool padded) {
        SealedEnvelope e = seal_vault_json(key.view(), aad, value);
        Json c = {{"type", type}, {"key", v["dek"]}, {"vaultId", vault}, {"itemId", item}, {"n", e.nonce},
                  {"c", e.ciphertext}, {"expect", value}, {"padded", padded}};
        // Only the settings associated data is built from the block, so the other cases go without
        // it.
        if (type == "settings") c["block"] = v["settingsBlock"];
        cases.push_back(std::move(c));
    };
    // This value mixes an escaped quote, a control character, a negative number, a non-ASCII key
    // and an inner object whose keys are not in alphabetical order, places where two JSON writers
    // easily differ.
    add("item", item_aad(vault, item), parse_strict(R"({"pw":"x\"y\u0001","n":[1,-2,3],"é":{"b":1,"a":2}})"), false);
    add("meta", item_meta_aad(vault, item), pad_payload_json(parse_strict(R"({"type":"login","name":"Ünï","rev":9})")),
        true);
    add("settings", settings_aad(vault, v["settingsBlock"]), pad_payload_json(Json::object({{"lock", 60}})), true);
    EXPECT_TRUE(python_agrees(cases));
}

TEST(PythonVectors, KeyChecksAndHmac) {
    for (const Json& c : vectors()["keyCheck"]) {
        SecretBytes key = key_from_b64(c["key"]);
        EXPECT_EQ(compute_key_check(c["vaultId"].get<std::string>(), key.view()), c["check"].get<std::string>());
    }
    for (const Json& c : vectors()["hmac"]) {
        // Keys and messages are carried as base64 because they may hold arbitrary bytes, which a
        // JSON string cannot.
        std::string key = *decode_base64(c["key"].get<std::string>());
        std::string message = *decode_base64(c["message"].get<std::string>());
        EXPECT_EQ(encode_base64(hmac_sha256(bytes_of(key), bytes_of(message))), c["mac"].get<std::string>());
    }
}

TEST(PythonVectors, PythonSealedWrapsOpenHereWithTheSameDerivedKey) {
    const Json& v = vectors();
    const std::string vault = v["vaultId"];
    SecretBytes dek = key_from_b64(v["dek"]);
    // The check depends on the vault id and the data key alone, so one value serves all the wraps
    // in the loop.
    const std::string check = compute_key_check(vault, dek.view());
    for (const Json& c : v["wraps"]) {
        const std::string kind = c["kind"], secret = c["secret"];
        SCOPED_TRACE(kind + " v" + std::to_string(c["version"].get<int>()));
        Wrap wrap = wrap_from_json(c["wrap"]);
        SecretText normalized = normalize_wrap_secret(wrap.norm, secret);
        // The normalized secret is compared before the derived key, so a failure shows which of
        // the two steps went apart.
        EXPECT_EQ(as_view(normalized), c["normalized"].get<std::string>());
        // The decoded salt is a temporary that lives until the end of this statement, long enough
        // for the span passed to derive_kek.
        SecretBytes kek = derive_kek(std::as_bytes(std::span(normalized)),
                                     bytes_of(*decode_base64(wrap.salt)), wrap.cost);
        EXPECT_EQ(encode_base64(kek.view()), c["kek"].get<std::string>());
        const auto version = c["version"].get<std::uint32_t>();
        const auto epoch = c["epoch"].get<std::uint64_t>();
        // open_wrap is given the raw secret, not the normalized one, because it applies the wrap's
        // normalization itself.
        SecretBytes opened = open_wrap(vault, kind, version, epoch, check, wrap, secret);
        EXPECT_TRUE(constant_time_equal(opened.view(), dek.view()));
        // Sealing here with the same salt and nonce gives the same bytes.
        Salt salt{};
        Nonce nonce = nonce_of(Json(wrap.nonce));
        std::memcpy(salt.data(), decode_base64(wrap.salt)->data(), salt.size());
        // Cost and creation time are taken over from the vector along with salt and nonce, since
        // the comparison below covers the whole wrap as JSON.
        Wrap again = seal_wrap(version, epoch, vault, kind, secret, dek.view(), wrap.cost, wrap.created_at, salt, nonce);
        EXPECT_EQ(compact_json(wrap_to_json(again)), compact_json(c["wrap"]));
    }
}

TEST(PythonCrossCheck, WrapsSealedHereOpenInPythonAtTheirCosts) {
    const Json& v = vectors();
    const std::string vault = v["vaultId"];
    SecretBytes dek(kKeySize);
    fill_random(dek.span());
    Json cases = Json::array();
    struct Case {
        std::uint32_t version;
        std::uint64_t epoch;
        std::string_view kind;
        std::string_view secret;
        WrapCost cost;
    };
    // The secrets are chosen for their normalization: an e with a combining accent that composes,
    // letters that are already composed, mixed blanks with a no-break space and capitals, and
    // capitals whose lower case is easy to get wrong. Both block versions appear with each kind,
    // the version 2 rows with epochs other than 1.
    const Case made[] = {
        {1, 1, "pass", "Cafe\u0301 au lait, sans sucre!", {128, 2, 4}},
        {2, 12, "pass", "\u00c5ngstr\u00f6m unit passphrase", {64, 3, 2}},
        {1, 1, "recovery", "\tZOO zoo  Zoo\u00a0abandon ability able about above absent absorb abstract absurd", {32, 1, 1}},
        {2, 5, "recovery", "\u0130STANBUL \u03a3\u039f\u03a6\u0399\u0391\u03a3", {16, 1, 2}},
    };
    for (const auto& m : made) {
        Wrap w = seal_wrap(m.version, m.epoch, vault, m.kind, m.secret, dek.view(), m.cost, "2026-12-17T11:00:00Z",
                           random_salt(), random_nonce());
        cases.push_back({{"type", "wrap"}, {"name", std::string(m.kind) + "/" + std::to_string(m.version)},
                         {"vaultId", vault}, {"kind", m.kind}, {"version", m.version}, {"epoch", m.epoch},
                         {"secret", m.secret}, {"wrap", wrap_to_json(w)}, {"dek", encode_base64(dek.view())},
                         {"keyCheck", compute_key_check(vault, dek.view())}});
    }
    EXPECT_TRUE(python_agrees(cases));
}

}  // namespace
}  // namespace zolvet::vault_core
