/*
 * Pins down which passkey records the parser accepts and how the small helpers around it pick,
 * order and date them. Records marked with the integer v: 1 are checked member by member, while
 * others pass unchecked. The rule tests start from one valid record and change a single member, so
 * that a refusal points to that member. The remaining tests cover collecting credential ids,
 * sorting, selecting a login's rows and reading UTC times.
 */
#include "vault/passkeys/passkey_parse.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zolvet::vault {
namespace {

using zolvet::test::error_of;

constexpr std::string_view kId = "AAAAAAAAAAAAAAAAAAAAAA";

// A checked record with one member replaced (or removed when `value` is empty).
Json record_with(std::string_view key, std::string_view value) {
    Json r = parse_strict(R"({"v":1,"credentialId":"AAAAAAAAAAAAAAAAAAAAAA","rpId":"example.com","alg":-7})");
    // An empty text is no valid JSON, so it is free to mean removal and cannot clash with a real
    // value.
    if (value.empty()) r.erase(std::string(key));
    else r[std::string(key)] = parse_strict(value);
    return r;
}

bool accepted(const Json& record) {
    // The parser takes arrays, so the record is wrapped in one; any error text at all counts as a
    // refusal.
    return error_of([&] { parse_passkey_records(Json::array({record})); }) == "<no error>";
}

TEST(ParsePasskeyRecords, ArraysOnly) {
    // The last text is an array, but its element is no object, and it gets the same error as a
    // non-array.
    for (auto text : {"{}", "\"x\"", "null", "[1]"}) {
        EXPECT_EQ(error_of([&] { parse_passkey_records(parse_strict(text)); }), "invalid passkey record") << text;
    }
    EXPECT_EQ(error_of([] { parse_passkey_records(Json::array()); }), "<no error>");
    // Records not marked v: 1 pass whatever they hold.
    EXPECT_TRUE(accepted(parse_strict(R"({"credentialId":5,"alg":"x"})")));
    EXPECT_TRUE(accepted(parse_strict(R"({"v":2,"rpId":"BAD"})")));
    // The number 1.0 is a float and does not count as the mark 1, so the upper-case rpId goes
    // unchecked.
    EXPECT_TRUE(accepted(parse_strict(R"({"v":1.0,"rpId":"BAD"})")));
}

TEST(ParsePasskeyRecords, CheckedRecordRules) {
    struct Case {
        std::string_view key, value;
        bool ok;
    };
    // A credential id has 22 base64url characters, 132 bits for 16 bytes, so the last four bits
    // must be zero: a final Q (16) passes, a final B (1) does not. An rpId may end in one dot but
    // not two, and a bracketed one passes even when empty, as long as the bracket is closed. A
    // privateKey may be null, but an object needs fmt even where k is given.
    constexpr Case kCases[] = {
        {"credentialId", R"("AAAAAAAAAAAAAAAAAAAAAQ")", true},
        {"credentialId", R"("AAAAAAAAAAAAAAAAAAAAA")", false},
        {"credentialId", R"("AAAAAAAAAAAAAAAAAAAAAAA")", false},
        {"credentialId", R"("AAAAAAAAAAAAAAAAAAAAAB")", false},
        {"credentialId", R"("AAAAAAAAAAAAAAAAAAAA+A")", false},
        {"rpId", R"("a-b_c.example")", true},
        {"rpId", R"("example.com.")", true},
        {"rpId", R"("127.0.0.1")", true},
        {"rpId", R"("[::1]")", true},
        {"rpId", R"("[]")", true},
        {"rpId", R"("Example.com")", false},
        {"rpId", R"(".example.com")", false},
        {"rpId", R"("example..com")", false},
        {"rpId", R"("example.com..")", false},
        {"rpId", R"("a.aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")", false},
        {"rpId", R"("exa mple.com")", false},
        {"rpId", R"("[::1")", false},
        {"rpId", R"("b\u00fccher.de")", false},
        {"rpId", R"("")", false},
        {"alg", "-7.0", false},
        {"alg", R"("-7")", false},
        {"privateKey", "null", true},
        {"privateKey", R"({"fmt":"any","k":null})", true},
        {"privateKey", R"({"fmt":"pkcs8","k":"AAEC"})", true},
        {"privateKey", R"("")", false},
        {"privateKey", "0", false},
        {"privateKey", R"({"k":"AAEC"})", false},
        {"privateKey", R"("AA==")", false},
        {"backupState", "true", false},
        {"backupState", "false", true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.key) + "=" + std::string(c.value));
        EXPECT_EQ(accepted(record_with(c.key, c.value)), c.ok);
    }
    // A missing privateKey is fine, whereas rpId is required.
    EXPECT_TRUE(accepted(record_with("privateKey", "")));
    EXPECT_FALSE(accepted(record_with("rpId", "")));
    // A backupState of true was refused in the table; it passes once backupEligible is true as
    // well.
    Json both = record_with("backupState", "true");
    both["backupEligible"] = true;
    EXPECT_TRUE(accepted(both));
    EXPECT_FALSE(accepted(record_with("rpId", "\"" + std::string(250, 'a') + ".com\"")));
}

TEST(PasskeyCredentialIds, KeepEmptyDecidesTheEmptyText) {
    // The number 5 as an id and the bare 7 are skipped without an error; the flag affects only the
    // empty text.
    Json entries = parse_strict(R"([{"credentialId":""},{"credentialId":"x"},{"credentialId":5},7])");
    EXPECT_EQ(passkey_credential_ids(entries, true), (std::set<std::string>{"", "x"}));
    EXPECT_EQ(passkey_credential_ids(entries, false), (std::set<std::string>{"x"}));
}

TEST(SortPasskeysByCredentialId, StableWithUnkeyedFirst) {
    // The two entries without a usable id keep their input order, so {"n":1} still stands before
    // the empty id after sorting.
    std::vector<Json> entries = {parse_strict(R"({"credentialId":"b"})"), parse_strict(R"({"n":1})"),
                                 parse_strict(R"({"credentialId":"a"})"), parse_strict(R"({"credentialId":""})")};
    sort_passkeys_by_credential_id(entries);
    EXPECT_EQ(to_compact(Json(entries)), R"([{"n":1},{"credentialId":""},{"credentialId":"a"},{"credentialId":"b"}])");
}

TEST(ParsePasskeysArray, ExactLoginIdInInputOrder) {
    std::vector<OpenedPasskeyRow> rows;
    // Spelling out the first pair fixes the element type, which lets the later ones be plain
    // braces.
    for (auto [id, record] : {std::pair{"1", R"({"loginId":"L1"})"}, {"2", R"({"loginId":"l1"})"},
                              {"3", R"({"loginId":""})"}, {"4", "{}"}, {"5", R"({"loginId":"L1"})"}}) {
        VaultItemRow row;
        row.id = id;
        rows.emplace_back(row, parse_strict(record));
    }
    std::vector<OpenedPasskeyRow> own = parse_passkeys_array(rows, "L1");
    ASSERT_EQ(own.size(), 2u);
    EXPECT_EQ(own[0].first.id, "1");
    EXPECT_EQ(own[1].first.id, "5");
    // Row 3 holds an empty loginId, yet asking for the empty id returns nothing, so rows without a
    // login are not grouped together.
    EXPECT_TRUE(parse_passkeys_array(rows, "").empty());
}

TEST(ParseRfc3339Secs, UtcSecondFormOnly) {
    struct Case {
        std::string_view text;
        std::optional<std::int64_t> secs;
    };
    // Days are not checked against the month but carried over: 2024 has 29 days in February, so
    // February 30 gives the same second as March 1. Fractions, numeric offsets, lower-case letters
    // and non-digits give no value.
    const Case kCases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"1970-01-02T00:00:00Z", 86400},
        {"1969-12-31T23:59:59Z", -1},
        {"2024-02-30T00:00:00Z", 1709251200},
        {"2024-03-01T00:00:00Z", 1709251200},
        {"2024-03-05T10:20:30.000Z", std::nullopt},
        {"2024-03-05T10:20:30+00:00", std::nullopt},
        {"2024-03-05t10:20:30z", std::nullopt},
        {"2024-03-05T10:2a:30Z", std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_rfc3339_secs(c.text), c.secs);
    }
}

}  // namespace
}  // namespace zolvet::vault
