/*
 * Checks how a vault's kdf block goes from JSON text to a VaultKdf and back, and how the wraps
 * inside it are read and replaced. Tests build a text, pass it through parse_strict and
 * parse_vault_kdf, then compare the refusal or the compact text that serialize_vault_kdf gives.
 * Wraps stay raw JSON inside the parsed block, so a broken one comes to light in read_wrap, not in
 * parse_vault_kdf. Output is compared as text because key order is part of what is tested.
 */
#include "vault/crypto/keyblock.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json_canonical.h"
#include "vault/crypto/json_detail.h"

namespace zolvet::vault_core {
namespace {

constexpr std::string_view kWrapJson =
    R"({"alg":"argon2id","mCostKib":64,"tCost":1,"pCost":2,"norm":"nfc","salt":"S","nonce":"N","ct":"C","createdAt":"T"})";

// The version goes in as raw JSON, so a caller can pass 2.0 or a quoted "1" to test the type
// check. The tail lands right after the wraps object and must bring its own leading comma. The
// braces inside kWrapJson need no doubling because it is an argument, not the format string.
std::string block_text(std::string_view v, std::string_view tail = "") {
    return fmt::format(R"({{"v":{},"keyCheck":"K","epoch":3,"updatedAt":"U","wraps":{{"pass":{}}}{}}})", v, kWrapJson,
                       tail);
}

// Catches KdfError and nothing else, so text that parse_strict itself rejects escapes and fails
// the test instead of passing as a refusal.
KdfError kdf_error_of(const std::string& text) {
    try {
        parse_vault_kdf(parse_strict(text));
    } catch (const KdfError& e) {
        return e;
    }
    // Reached when the block parsed. The kind would match the Unsupported cases, but the text
    // matches none of the expected messages, so a block accepted by mistake still fails.
    return KdfError::unsupported("<no error>");
}

TEST(KeyBlock, AbsentBlockReadsAsNone) {
    EXPECT_FALSE(parse_vault_kdf(Json()).has_value());
    EXPECT_FALSE(parse_vault_kdf(parse_strict("null")).has_value());
}

TEST(KeyBlock, RefusalsByKindAndText) {
    struct Case {
        std::string text;
        KdfErrorKind kind;
        std::string message;  // exact, or prefix when it ends in ": "
    };
    const std::string prev_one = R"(,"prev":[{"from":1,"to":2,"nonce":"n","ct":"c"}])";
    const std::string link_one = R"(,"rekeyProof":[[1,2,"k","p"]])";
    // The first two blocks have missing or mistyped fields yet report the version, so the version
    // check must run before the other fields are read. 4294967296 is 2^32: cut to 32 bits it would
    // become 0 and give the version 0 message. A v1 block with a non-empty chain is readable but
    // contradicts itself, hence Corrupt and not Unsupported.
    const Case cases[] = {
        {R"({"v":3})", KdfErrorKind::UpdateRequired, "kdf block version 3 is newer than this build (2)"},
        {R"({"v":4294967296,"keyCheck":1})", KdfErrorKind::UpdateRequired,
         "kdf block version 4294967296 is newer than this build (2)"},
        {block_text("0"), KdfErrorKind::Unsupported, "kdf block version 0 unsupported"},
        {block_text("\"1\""), KdfErrorKind::Unsupported, "kdf block unparseable: "},
        {block_text("2.0"), KdfErrorKind::Unsupported, "kdf block unparseable: "},
        {block_text("-1"), KdfErrorKind::Unsupported, "kdf block unparseable: "},
        {R"({"v":1,"epoch":1,"updatedAt":"U","wraps":{}})", KdfErrorKind::Unsupported, "kdf block unparseable: "},
        {R"({"v":1,"keyCheck":"K","epoch":-1,"updatedAt":"U","wraps":{}})", KdfErrorKind::Unsupported,
         "kdf block unparseable: "},
        {R"({"v":1,"keyCheck":"K","epoch":1,"updatedAt":"U","wraps":[]})", KdfErrorKind::Unsupported,
         "kdf block unparseable: "},
        {R"([1,2])", KdfErrorKind::Unsupported, "kdf block unparseable: "},
        {block_text("1", R"(,"rekeyProof":null)"), KdfErrorKind::Unsupported, "kdf block unparseable: "},
        {block_text("2", R"(,"prev":[[1,2,"n"]])"), KdfErrorKind::Unsupported, "kdf block unparseable: "},
        {block_text("2", R"(,"rekeyProof":[[1,2,"k"]])"), KdfErrorKind::Unsupported, "kdf block unparseable: "},
        {block_text("2", R"(,"rekeyProof":[[1,2,"k","p","x"]])"), KdfErrorKind::Unsupported, "kdf block unparseable: "},
        {block_text("2", R"(,"rekeyProof":[{"from":1.5,"epoch":2,"keyCheck":"k","proof":"p"}])"),
         KdfErrorKind::Unsupported, "kdf block unparseable: "},
        {block_text("2", R"(,"rekeyProof":[{"from":"1","epoch":2,"keyCheck":"k","proof":"p"}])"),
         KdfErrorKind::Unsupported, "kdf block unparseable: "},
        {block_text("1", prev_one), KdfErrorKind::Corrupt, "a v1 kdf block cannot carry a re-key chain"},
        {block_text("1", link_one), KdfErrorKind::Corrupt, "a v1 kdf block cannot carry a re-key chain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        KdfError e = kdf_error_of(c.text);
        EXPECT_EQ(e.kind(), c.kind) << e.description();
        if (c.message.ends_with(": ")) {
            EXPECT_TRUE(e.description().starts_with(c.message)) << e.description();
            EXPECT_GT(e.description().size(), c.message.size());
        } else {
            EXPECT_EQ(e.description(), c.message);
        }
    }
    EXPECT_EQ(kdf_error_code(kdf_error_of(R"({"v":9})")), "vault_update_required");
    EXPECT_EQ(kdf_error_code(kdf_error_of(block_text("0"))), "vault_kdf_unsupported");
    EXPECT_EQ(kdf_error_code(kdf_error_of(block_text("1", prev_one))), "vault_kdf_corrupt");
    EXPECT_EQ(kdf_error_code(KdfError::bad_passphrase()), "bad_passphrase");
}

// The known keys are shuffled, with an unknown key at either end. They come out in the fixed order
// v, keyCheck, epoch, updatedAt, wraps; zeta and alpha follow in input order. Values are not
// sorted inside: recovery stays before pass, and b before a.
TEST(KeyBlock, WritesKnownKeysInOrderThenUnknownOnes) {
    Json in = parse_strict(fmt::format(
        R"({{"zeta":[1],"wraps":{{"recovery":null,"pass":{}}},"updatedAt":"U","prev":[],"epoch":1,"keyCheck":"K","v":1,"alpha":{{"b":1,"a":2}}}})",
        kWrapJson));
    std::optional<VaultKdf> block = parse_vault_kdf(in);
    ASSERT_TRUE(block);
    EXPECT_EQ(compact_json(serialize_vault_kdf(*block)),
              fmt::format(R"({{"v":1,"keyCheck":"K","epoch":1,"updatedAt":"U","wraps":{{"recovery":null,"pass":{}}},"zeta":[1],"alpha":{{"b":1,"a":2}}}})",
                          kWrapJson));
}

// A re-key record may be an array, read by position, or an object, read by name. Both are written
// as objects, and the unknown members x and y are dropped.
TEST(KeyBlock, ReKeyRecordsRoundTripInBothForms) {
    std::string tail =
        R"(,"rekeyProof":[[1,2,"K2","P"],{"from":2,"epoch":3,"keyCheck":"K3","proof":"Q","x":1}],)"
        R"("prev":[[1,3,"n","c"],[2,3,"n","c",null],[2,3,"n","c","2026-01-01T00:00:00Z"],{"from":1,"to":2,"nonce":"n","ct":"c","at":null,"y":0}])";
    std::optional<VaultKdf> block = parse_vault_kdf(parse_strict(block_text("2", tail)));
    ASSERT_TRUE(block);
    ASSERT_EQ(block->rekey_proof.size(), 2u);
    EXPECT_EQ(block->rekey_proof[1].key_check, "K3");
    ASSERT_EQ(block->prev.size(), 4u);
    // A missing fifth element, a null one and a null "at" member read alike, as no time.
    EXPECT_FALSE(block->prev[0].at);
    EXPECT_FALSE(block->prev[1].at);
    EXPECT_EQ(block->prev[2].at, "2026-01-01T00:00:00Z");
    EXPECT_FALSE(block->prev[3].at);
    Json out = serialize_vault_kdf(*block);
    EXPECT_EQ(compact_json(out["rekeyProof"]),
              R"([{"from":1,"epoch":2,"keyCheck":"K2","proof":"P"},{"from":2,"epoch":3,"keyCheck":"K3","proof":"Q"}])");
    EXPECT_EQ(compact_json(out["prev"][2]), R"({"from":2,"to":3,"nonce":"n","ct":"c","at":"2026-01-01T00:00:00Z"})");
    EXPECT_EQ(compact_json(out["prev"][3]), R"({"from":1,"to":2,"nonce":"n","ct":"c"})");
    EXPECT_EQ(block->current_epoch(), 3u);
}

TEST(KeyBlock, EmptyChainListsAreNotWritten) {
    // block_text puts epoch 3 in the block, yet current_epoch gives 1 here, while the v2 block
    // above gives 3: the version decides whether the field counts.
    std::optional<VaultKdf> block = parse_vault_kdf(parse_strict(block_text("1", R"(,"prev":[],"rekeyProof":[])")));
    ASSERT_TRUE(block);
    Json out = serialize_vault_kdf(*block);
    EXPECT_FALSE(out.contains("prev"));
    EXPECT_FALSE(out.contains("rekeyProof"));
    EXPECT_EQ(block->current_epoch(), 1u);  // a v1 block's wraps are bound to epoch 1
}

TEST(ReadWrap, AbsentNullMalformedAndKeptKeys) {
    Json in = parse_strict(
        R"({"v":1,"keyCheck":"K","epoch":1,"updatedAt":"U","wraps":{"pass":null,"recovery":{"alg":"argon2id"},"x":{"alg":"argon2id","mCostKib":64,"tCost":1,"pCost":1,"norm":"nfc","salt":"S","nonce":"N","ct":"C","createdAt":"T","later":[1],"Alg":2}}})");
    VaultKdf block = *parse_vault_kdf(in);
    EXPECT_FALSE(read_wrap(block, "pass"));
    EXPECT_FALSE(read_wrap(block, "missing"));
    try {
        read_wrap(block, "recovery");
        ADD_FAILURE() << "malformed wrap read";
    } catch (const KdfError& e) {
        EXPECT_EQ(e.kind(), KdfErrorKind::Corrupt);
        EXPECT_TRUE(e.description().starts_with("wrap recovery unparseable: ")) << e.description();
    }
    // Key names are matched by exact case, so Alg does not clash with alg. It and later are kept
    // and written after the known keys.
    std::optional<Wrap> x = read_wrap(block, "x");
    ASSERT_TRUE(x);
    EXPECT_EQ(compact_json(wrap_to_json(*x)),
              R"({"alg":"argon2id","mCostKib":64,"tCost":1,"pCost":1,"norm":"nfc","salt":"S","nonce":"N","ct":"C","createdAt":"T","later":[1],"Alg":2})");
}

TEST(WrapRecord, RefusesWrongTypesAndRanges) {
    // In order: not an object, createdAt missing, a cost one past the 32-bit range, a fraction, a
    // negative, a number as salt, and alg in the wrong case.
    const char* bad[] = {
        R"([])",
        R"({"alg":"argon2id","mCostKib":64,"tCost":1,"pCost":1,"norm":"nfc","salt":"S","nonce":"N","ct":"C"})",
        R"({"alg":"argon2id","mCostKib":4294967296,"tCost":1,"pCost":1,"norm":"nfc","salt":"S","nonce":"N","ct":"C","createdAt":"T"})",
        R"({"alg":"argon2id","mCostKib":64.5,"tCost":1,"pCost":1,"norm":"nfc","salt":"S","nonce":"N","ct":"C","createdAt":"T"})",
        R"({"alg":"argon2id","mCostKib":64,"tCost":-1,"pCost":1,"norm":"nfc","salt":"S","nonce":"N","ct":"C","createdAt":"T"})",
        R"({"alg":"argon2id","mCostKib":64,"tCost":1,"pCost":1,"norm":"nfc","salt":5,"nonce":"N","ct":"C","createdAt":"T"})",
        R"({"ALG":"argon2id","mCostKib":64,"tCost":1,"pCost":1,"norm":"nfc","salt":"S","nonce":"N","ct":"C","createdAt":"T"})",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_THROW(wrap_from_json(parse_strict(text)), JsonReadError);
    }
    // The largest 32-bit value and a zero tCost are read without complaint: this step checks that
    // numbers fit their type, not that the costs are usable.
    Wrap w = wrap_from_json(parse_strict(
        R"({"alg":"argon2id","mCostKib":4294967295,"tCost":0,"pCost":1,"norm":"nfc","salt":"S","nonce":"N","ct":"C","createdAt":"T"})"));
    EXPECT_EQ(w.cost.m_cost_kib, 4294967295u);
}

// Replacing pass keeps its first place, and device, a new name, goes to the end. The salts show
// that the write to pass left recovery alone.
TEST(SetWrap, ReplacesInPlaceOrAppends) {
    VaultKdf block = *parse_vault_kdf(parse_strict(
        fmt::format(R"({{"v":1,"keyCheck":"K","epoch":1,"updatedAt":"U","wraps":{{"pass":{0},"recovery":{0}}}}})", kWrapJson)));
    Wrap w = wrap_from_json(parse_strict(kWrapJson));
    w.salt = "NEW";
    set_wrap(block, "pass", w);
    set_wrap(block, "device", w);
    std::vector<std::string> order;
    for (auto it = block.wraps.begin(); it != block.wraps.end(); ++it) order.push_back(it.key());
    EXPECT_EQ(order, (std::vector<std::string>{"pass", "recovery", "device"}));
    EXPECT_EQ(read_wrap(block, "pass")->salt, "NEW");
    EXPECT_EQ(read_wrap(block, "recovery")->salt, "S");
}

}  // namespace
}  // namespace zolvet::vault_core
