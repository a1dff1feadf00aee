/*
 * Checks the readable side of vault items: the small index that build_search_text picks from an
 * item's data by its type, the JSON envelope made from a row, matching a query against name and
 * index, and passkey summaries. The index is what a row carries as text in idx, what
 * envelope_to_json embeds and what item_matches_query searches. Most results are compared as
 * compact JSON text, so the order of members counts as much as their values.
 */
#include "vault/items/item_index.h"

#include <gtest/gtest.h>

namespace zolvet::vault {
namespace {

struct IndexCase {
    std::string_view type;
    std::string_view data;
    std::string_view index;  // compact, members in order
};

// Bad values fall back instead of failing. An sftp port given as text is trimmed and may have a
// plus sign, so " +21 " gives 21, while 70000, -1, 22.5 and "2x" give the default of the protocol:
// 22 for sftp, 21 for ftp. Port 0 is kept. An unknown protocol becomes sftp and an unknown engine
// mysql with port 3306. Host and folder are trimmed but username is not. An sqlite entry is
// indexed by folder only, even when it has a host.
constexpr IndexCase kIndexCases[] = {
    {"sftp", R"({"protocol":"ftps","port":"990"})", R"({"protocol":"ftps","host":"","port":990,"username":""})"},
    {"sftp", R"({"port":"2x"})", R"({"protocol":"sftp","host":"","port":22,"username":""})"},
    {"sftp", R"({"protocol":"FTP","port":70000})", R"({"protocol":"sftp","host":"","port":22,"username":""})"},
    {"sftp", R"({"protocol":"ftp","port":" +21 ","host":" h ","username":" u "})",
     R"({"protocol":"ftp","host":"h","port":21,"username":" u "})"},
    {"sftp", R"({"protocol":"ftp","port":"70000"})", R"({"protocol":"ftp","host":"","port":21,"username":""})"},
    {"sftp", R"({"port":0})", R"({"protocol":"sftp","host":"","port":0,"username":""})"},
    {"sftp", R"({"port":-1})", R"({"protocol":"sftp","host":"","port":22,"username":""})"},
    {"sftp", R"({"port":22.5})", R"({"protocol":"sftp","host":"","port":22,"username":""})"},
    {"sftp", R"({"port":"-5"})", R"({"protocol":"sftp","host":"","port":22,"username":""})"},
    {"sftp", R"([1,2])", R"({"protocol":"sftp","host":"","port":22,"username":""})"},
    {"dbConnection", R"({"engine":"sqlite","host":"h","folder":" f "})", R"({"engine":"sqlite","folder":"f"})"},
    {"dbConnection", R"({"engine":"oracle"})",
     R"({"engine":"mysql","host":"","port":3306,"username":"","database":""})"},
    {"dbConnection", R"({"engine":"postgres","database":"d"})",
     R"({"engine":"postgres","host":"","port":5432,"username":"","database":"d"})"},
    {"password", R"({"url":"  Example.COM/Path?q  ","username":" ann "})",
     R"({"urlHost":"example.com","username":" ann "})"},
    {"password", R"({"url":"ftp://Files.Example.org:21/x"})", R"({"urlHost":"files.example.org","username":null})"},
    {"password", R"({"url":"http://[::1]:8080/"})", R"({"urlHost":"[::1]","username":null})"},
    {"password", R"({"url":"https://0x7f.1/"})", R"({"urlHost":"127.0.0.1","username":null})"},
    {"password", R"({"url":"B\u00fccher.example"})", R"({"urlHost":"xn--bcher-kva.example","username":null})"},
    {"password", R"({"url":"   ","username":"   "})", R"({"urlHost":null,"username":null})"},
    {"password", R"({"url":"https://exa mple.com"})", R"({"urlHost":null,"username":null})"},
    {"password", R"({"passkeys":[]})", R"({"urlHost":null,"username":null})"},
    {"password", R"({"passkeys":[{},{}]})", R"({"urlHost":null,"username":null,"passkeyCount":2})"},
    {"passkey", R"({"loginId":"L","rpId":7})", R"({"loginId":"L","rpId":null})"},
    {"authHeader", R"({"sourceEnv":""})", R"({"headerName":"","sourceEnv":null})"},
    {"authHeader", R"({"headerName":"X-Key","sourceEnv":"prod"})", R"({"headerName":"X-Key","sourceEnv":"prod"})"},
    {"note", R"({"folder":" \u3000Work\t","text":"secret"})", R"({"folder":"Work"})"},
    {"note", R"({"folder":"   "})", R"({})"},
    {"Note", R"({"host":"h"})", R"({})"},
};

TEST(BuildSearchText, PicksTheTypesMembersInOrder) {
    // The password cases follow common URL parsing: a missing scheme is tolerated, the host is
    // lower-cased, an international name turns into its xn-- form and 0x7f.1 into 127.0.0.1. A URL
    // that does not parse gives a null urlHost. passkeyCount appears only when the array has
    // entries, and a note's text stays out of its index.
    for (const auto& c : kIndexCases) {
        SCOPED_TRACE(std::string(c.type) + " " + std::string(c.data));
        EXPECT_EQ(to_compact(build_search_text(c.type, parse_strict(c.data))), c.index);
    }
}

TEST(EnvelopeToJson, TenMembersAndAnIndexThatNeverFails) {
    VaultItemRow row;
    row.id = "i";
    row.item_type = "note";
    row.name = "n";
    row.version = 3;
    row.created_at = "2026-01-02T03:04:05Z";
    row.updated_at = 9;
    row.sync_mode = "off";
    // Neither of these may reach the output. The whole text is compared below, so an added member
    // would fail the test.
    row.nonce = "secret-nonce";
    row.data = "secret-data";
    // An idx that does not parse is replaced by an empty object, so one damaged row cannot break a
    // listing. An array parses and is passed through, although upsert_vault_item_row would refuse
    // to write it.
    for (auto [idx, favorite, index] :
         {std::tuple{"{}", 2, "{}"}, {"{not json", 0, "{}"}, {R"([1,"a"])", 1, R"([1,"a"])"}}) {
        row.idx = idx;
        row.favorite = favorite != 0;
        EXPECT_EQ(to_compact(envelope_to_json(row)),
                  std::string(R"({"id":"i","type":"note","name":"n","rev":3,"createdAt":"2026-01-02T03:04:05Z",)") +
                      R"("updatedAt":9,"deletedAt":null,"sync":"off","favorite":)" + (favorite ? "true" : "false") +
                      R"(,"index":)" + index + "}");
    }
}

TEST(ItemMatchesQuery, NameOrTopLevelStringAndNumberValues) {
    struct Case {
        std::string_view name, index, query;
        bool match;
    };
    // Numbers are matched as their printed text, so "-2" is found in -22. Member names, booleans,
    // nested values and an index that is an array are not searched. Folding goes beyond ASCII:
    // U+0130 becomes i followed by U+0307, which is why that query has two code points. An empty
    // query matches.
    constexpr Case kCases[] = {
        {"Bank Login", "{}", "bank", true},
        {"x", R"({"urlHost":"mail.example.com"})", "example", true},
        {"x", R"({"port":22})", "22", true},
        {"x", R"({"port":-22})", "-2", true},
        {"x", R"({"protocol":"sftp"})", "protocol", false},
        {"x", R"({"a":{"b":"deep"}})", "deep", false},
        {"x", R"({"a":["deep"]})", "deep", false},
        {"x", R"({"a":true})", "true", false},
        {"x", R"(["needle"])", "needle", false},
        {"\u00c9T\u00c9", "{}", "\u00e9t\u00e9", true},
        {"x", R"({"u":"\u0130STANBUL"})", "i\u0307stanbul", true},
        {"x", "{}", "", true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::string(c.index) + " / " + std::string(c.query));
        EXPECT_EQ(item_matches_query(c.name, parse_strict(c.index), c.query), c.match);
    }
    // Trims Unicode spaces such as U+3000 as well as line breaks, then lower-cases, which gives
    // the form the queries above are already in.
    EXPECT_EQ(fold_query(" \u3000B\u00c4NK\n"), "b\u00e4nk");
}

TEST(PasskeySummary, TenMembersNullWhereMissingSecretsNever) {
    // Holds two secrets and a userHandle, none of which belong to the summary's fixed members.
    // lastUsedAt is an object, to show that values are copied without a check of their type.
    Json record = parse_strict(
        R"({"privateKey":"k","prfSecret":"p","credentialId":"c","lastUsedAt":{"a":1},"rpId":"r","userHandle":"h"})");
    EXPECT_EQ(to_compact(passkey_summary_to_json(record)),
              R"({"credentialId":"c","rpId":"r","rpName":null,"userName":null,"userDisplayName":null,"name":null,)"
              R"("aaguid":null,"provider":null,"createdAt":null,"lastUsedAt":{"a":1}})");
    // A record that is not an object still gives the full set of members instead of an error.
    EXPECT_EQ(passkey_summary_to_json(Json(5)).size(), 10u);
}

TEST(JsonStrField, OnlyNonEmptyStrings) {
    Json v = parse_strict(R"({"a":"x","b":"","c":5,"d":null})");
    EXPECT_EQ(json_str_field(v, "a"), "x");
    // An empty string, a number, a null and an absent member all read as no value, so callers need
    // only one test.
    for (auto key : {"b", "c", "d", "e"}) EXPECT_EQ(json_str_field(v, key), std::nullopt) << key;
}

}  // namespace
}  // namespace zolvet::vault
