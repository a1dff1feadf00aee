/*
 * Fixes the exact text and the refusals of the JSON payloads that carry vault items and vault
 * metadata, together with the padding, timestamp and secret-stripping helpers around them.
 * Builders are compared byte for byte, so key order is part of what is tested, and parsers are
 * given both built text and malformed text. Expected errors are full strings except where the JSON
 * parser's own message follows a fixed prefix.
 */
#include <gtest/gtest.h>

#include "core/error.h"
#include "core/json_canonical.h"
#include "support/test_support.h"
#include "vault/crypto/wire.h"

namespace zolvet::vault_core {
namespace {

using zolvet::test::error_of;

TEST(Padding, ReachesTheNextMultipleOf256Bytes) {
    struct Case {
        std::size_t compact_length;
        std::size_t spaces;
        std::size_t padded_length;
    };
    // Adding an empty pad member costs 9 bytes, the text ,"pad":"". So 7 + 9 = 16 needs 240 spaces
    // to reach 256, and 247 + 9 is 256 already and needs none. One byte more gives 257, which
    // takes 255 spaces to reach 512.
    const Case cases[] = {{7, 240, 256}, {247, 0, 256}, {248, 255, 512}, {500, 3, 512}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.compact_length);
        // {"a":"xxx"} is 8 bytes plus the string's length.
        Json v = c.compact_length == 7 ? Json::object({{"a", 1}})
                                       : Json::object({{"a", std::string(c.compact_length - 8, 'x')}});
        ASSERT_EQ(compact_json(v).size(), c.compact_length);
        Json padded = pad_payload_json(v);
        EXPECT_EQ(padded["pad"].get<std::string>(), std::string(c.spaces, ' '));
        EXPECT_EQ(compact_json(padded).size(), c.padded_length);
        // The pad comes after the existing members, so their order in the text does not change.
        EXPECT_EQ(std::prev(padded.end()).key(), "pad");
    }
}

TEST(Padding, CountsBytesNotCharacters) {
    Json ascii = pad_payload_json(Json::object({{"name", "ab"}}));
    Json two_byte = pad_payload_json(Json::object({{"name", "a\xc3\xa9"}}));
    // The two names have two characters each but take 2 and 3 bytes. The compact texts are 13 and
    // 14 bytes, which leaves 234 and 233 spaces.
    EXPECT_EQ(two_byte["pad"].get<std::string>().size() + 1, ascii["pad"].get<std::string>().size());
}

TEST(Padding, LeavesNonObjectsAndKeepsAnExistingPadInPlace) {
    EXPECT_EQ(pad_payload_json(Json::array({1, 2})), Json::array({1, 2}));
    EXPECT_EQ(pad_payload_json(Json("text")), Json("text"));
    Json v = parse_strict(R"({"pad":"","z":1})");
    Json padded = pad_payload_json(v);
    // An existing pad is filled where it stands; erasing and appending it would move it behind z.
    EXPECT_EQ(padded.begin().key(), "pad");
}

TEST(ItemPayload, VersionFollowsTheTypeExactly) {
    EXPECT_EQ(build_item_payload("N", "C", "MN", "MC", "login"), R"({"v":1,"n":"N","c":"C","mn":"MN","mc":"MC"})");
    EXPECT_EQ(build_item_payload("N", "C", "MN", "MC", "passkey"), R"({"v":2,"n":"N","c":"C","mn":"MN","mc":"MC"})");
    // The type is compared whole and with case, so a plural or a capital letter falls back to
    // version 1.
    EXPECT_TRUE(build_item_payload("", "", "", "", "passkeys").starts_with(R"({"v":1,)"));
    EXPECT_TRUE(build_item_payload("", "", "", "", "Passkey").starts_with(R"({"v":1,)"));
    // Seven bytes is the length of {"v":1}, the form without fields.
    EXPECT_EQ(deleted_item_payload().size(), 7u);
}

TEST(ItemPayload, ParsesFullAndFieldlessForms) {
    // The extra member x is ignored, not refused.
    ItemPayload full = parse_item_payload(R"({"v":2,"n":"N","c":"C","mn":"MN","mc":"MC","x":9})");
    EXPECT_EQ(full.version, 2);
    ASSERT_TRUE(full.fields);
    EXPECT_EQ(full.fields->mc, "MC");
    // A payload with a version and nothing else is valid, and callers must test fields before
    // using them.
    for (auto [text, version] : {std::pair{R"({"v":1})", 1}, std::pair{R"({"v":2})", 2}}) {
        ItemPayload p = parse_item_payload(text);
        EXPECT_EQ(p.version, version);
        EXPECT_FALSE(p.fields);
    }
}

TEST(ItemPayload, RefusalsWithExactTexts) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // The version is judged before the fields, so version 3 with fields absent still asks for an
    // update. The largest unsigned 64-bit number must be printed in full and not turn negative. A
    // version written as 1.0 is refused although it equals 1. Fields are checked in the order n,
    // c, mn, mc: with only n present the error names c.
    const Case cases[] = {
        {R"({"v":3,"n":"N"})", "vault_update_required: payload version 3 is newer than this build"},
        {R"({"v":18446744073709551615})",
         "vault_update_required: payload version 18446744073709551615 is newer than this build"},
        {R"({"v":0})", "vault payload version unsupported"},
        {R"({"v":-1})", "vault payload version unsupported"},
        {R"({"v":"1"})", "vault payload version unsupported"},
        {R"({"v":1.0})", "vault payload version unsupported"},
        {R"({"n":"N"})", "vault payload version unsupported"},
        {R"([])", "vault payload version unsupported"},
        {R"({"v":1,"c":"C"})", "vault payload missing n"},
        {R"({"v":1,"n":"N","c":"C","mn":5,"mc":"MC"})", "vault payload missing mn"},
        {R"({"v":1,"n":"N"})", "vault payload missing c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(error_of([&] { parse_item_payload(c.text); }), c.error);
    }
    EXPECT_TRUE(error_of([] { parse_item_payload("{\"v\":1"); }).starts_with("vault payload corrupt: "));
}

TEST(MetaPayload, BuildsInOrderAndParses) {
    Json block = parse_strict(R"({"v":1,"keyCheck":"k","wraps":{}})");
    std::string text = encode_wire_payload({"SN", "SC"}, block);
    EXPECT_EQ(text, R"({"v":1,"kdf":{"v":1,"keyCheck":"k","wraps":{}},"sn":"SN","sc":"SC"})");
    MetaPayload parsed = parse_vault_meta_payload(text);
    EXPECT_EQ(parsed.sn, "SN");
    EXPECT_EQ(parsed.sc, "SC");
    // Comparing compact text also shows that the block kept its key order.
    EXPECT_EQ(compact_json(parsed.kdf), compact_json(block));

    // An absent kdf reads as null and is no error, while sn and sc are required strings.
    EXPECT_TRUE(parse_vault_meta_payload(R"({"sn":"a","sc":"b"})").kdf.is_null());
    EXPECT_EQ(error_of([] { parse_vault_meta_payload(R"({"sn":1,"sc":"b"})"); }), "vault meta payload missing sn");
    EXPECT_EQ(error_of([] { parse_vault_meta_payload(R"({"sn":"a"})"); }), "vault meta payload missing sc");
    EXPECT_TRUE(error_of([] { parse_vault_meta_payload("nope"); }).starts_with("vault meta payload is not JSON: "));
}

TEST(UtcTime, WritesAndReads) {
    EXPECT_EQ(utc_from_unix_secs(0), "1970-01-01T00:00:00Z");
    // Times before 1970 must round down to the day before: -1 is second 86399 of day -1, not a
    // negative second of day 0.
    EXPECT_EQ(utc_from_unix_secs(-1), "1969-12-31T23:59:59Z");
    EXPECT_EQ(utc_from_unix_secs(951782400), "2000-02-29T00:00:00Z");
    EXPECT_EQ(utc_from_unix_secs(-62135596800), "0001-01-01T00:00:00Z");
    // The year grows to five digits here instead of being cut or refused.
    EXPECT_EQ(utc_from_unix_secs(253402300800), "10000-01-01T00:00:00Z");

    const std::int64_t march_1_2024_noon = 1709294400;
    struct Case {
        std::string_view text;
        std::optional<std::int64_t> secs;
    };
    // Fields are checked against fixed ranges, not against the month's length. February 30 of 2024
    // is one day past the 29th and so becomes March 1, and second 60 carries into the next minute.
    // Fractions are dropped. Day 0, hour 24, minute 60 and second 61 are refused, as are an offset
    // in place of Z and a blank in place of T.
    const Case cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2024-02-30T12:00:00Z", march_1_2024_noon},
        {"2024-03-01T12:00:00.123Z", march_1_2024_noon},
        {"2024-03-01T11:59:60Z", march_1_2024_noon},
        {"1969-12-31T23:59:59Z", -1},
        {"2024-03-01T12:00:00+01:00", std::nullopt},
        {"2024-03-01 12:00:00Z", std::nullopt},
        {"2024-13-01T12:00:00Z", std::nullopt},
        {"2024-03-00T12:00:00Z", std::nullopt},
        {"2024-03-01T24:00:00Z", std::nullopt},
        {"2024-03-01T12:60:00Z", std::nullopt},
        {"2024-03-01T12:00:61Z", std::nullopt},
        {"2024-0a-01T12:00:00Z", std::nullopt},
        {"2024-03-01T12:00:00", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_utc_timestamp(c.text), c.secs);
    }
    // The last value is 1969-12-30T23:59:59Z, one second before a day boundary on the negative
    // side.
    for (std::int64_t t : {std::int64_t{0}, std::int64_t{1766000000}, std::int64_t{-86401}}) {
        EXPECT_EQ(parse_utc_timestamp(utc_from_unix_secs(t)), t);
    }
}

TEST(StripPasskeySecrets, RemovesOnlyTheTwoSecretsFromObjects) {
    Json data = parse_strict(
        R"({"passkeys":["keep",{"id":"p","privateKey":"k","prfSecret":"s","x":1}],"privateKey":"top"})");
    // The value is edited in place. The string entry in the list is skipped, and the privateKey at
    // the top level stays because it is outside the passkeys array.
    strip_passkey_secrets(data);
    EXPECT_EQ(compact_json(data), R"({"passkeys":["keep",{"id":"p","x":1}],"privateKey":"top"})");
    Json other = parse_strict(R"({"passkeys":{"privateKey":"k"}})");
    strip_passkey_secrets(other);
    EXPECT_EQ(compact_json(other), R"({"passkeys":{"privateKey":"k"}})");
}

}  // namespace
}  // namespace zolvet::vault_core
