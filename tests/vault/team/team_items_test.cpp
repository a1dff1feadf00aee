/*
 * Checks the steps that lead from a team reference to SSH credentials as plain function calls,
 * with no network and no app. A reference is split into team and item ids, the ids go into the
 * URL, a failed status becomes an error text, and an item's data is parsed and read as
 * credentials. A bad reference gives nullopt, while the parsing steps return a variant of result
 * or error text, which small helpers flatten into one string to compare. The tests share no state,
 * so their order does not matter.
 */
#include "vault/team/team_items.h"

#include <gtest/gtest.h>

namespace zolvet::vault_team {
namespace {

TEST(SplitTeamItemRef, Grammar) {
    EXPECT_EQ(split_team_item_ref("team:abc:def"), std::make_pair(std::string("abc"), std::string("def")));
    EXPECT_EQ(split_team_item_ref("team:t-42:item_7"), std::make_pair(std::string("t-42"), std::string("item_7")));
    // 64 characters is the longest team id accepted; the list below has the same reference with
    // 65.
    EXPECT_TRUE(split_team_item_ref("team:" + std::string(64, 't') + ":i"));
    // Covers empty parts, a space, a third colon, the wrong case and a letter outside ASCII. A
    // further colon is not taken as part of the item id: "team:abc:d:e" fails as a whole.
    for (std::string bad : {std::string("team:abc"), std::string("team::def"), std::string("team:abc:"),
                            std::string("team:ab c:def"), std::string("team:abc:d:e"), std::string("Team:abc:def"),
                            std::string("team:"), std::string("team"), "team:" + std::string(65, 't') + ":i",
                            std::string("team:\xC3\xA9:x")}) {
        EXPECT_EQ(split_team_item_ref(bad), std::nullopt) << bad;
    }
}

TEST(TeamItemUrl, TrailingSlashesGo) {
    // All slashes at the end go, but the base's own path "/api" stays.
    EXPECT_EQ(team_item_url("https://h.test/api///", "t1", "i9"), "https://h.test/api/teams/t1/vault/items/i9");
    EXPECT_EQ(team_item_url("http://127.0.0.1:9/api", "t1", "i9"), "http://127.0.0.1:9/api/teams/t1/vault/items/i9");
}

TEST(TeamVaultStatusError, Texts) {
    EXPECT_EQ(team_vault_status_error(401, "x"), "team vault: your session has expired \u2014 sign in again");
    EXPECT_EQ(team_vault_status_error(403, ""), "team vault: you do not have permission to use this credential");
    EXPECT_EQ(team_vault_status_error(404, ""), "team vault: this credential is not available to you");
    EXPECT_EQ(team_vault_status_error(429, ""), "team vault: too many requests \u2014 try again in a moment");
    // 5000 characters in all; the text keeps the first 200, which is "<html>" and 194 of the x's.
    std::string html = "<html>" + std::string(4994, 'x');
    EXPECT_EQ(team_vault_status_error(500, html), "team vault request failed (500): " + html.substr(0, 200));
    EXPECT_EQ(team_vault_status_error(502, ""), "team vault request failed (502)");
    EXPECT_EQ(team_vault_status_error(502, " \n\t "), "team vault request failed (502)");
    // The detail counts characters and is not trimmed.
    std::string accents;
    // Each of these letters takes two bytes, so 200 characters are 400 bytes. A cut by bytes would
    // keep only 100 letters and could split one in the middle.
    for (int i = 0; i < 250; ++i) accents += "\xC3\xA9";
    EXPECT_EQ(team_vault_status_error(503, accents), "team vault request failed (503): " + accents.substr(0, 400));
    // Two spaces follow the colon: one from the separator, one from the body. Blanks matter only
    // when the body holds nothing else.
    EXPECT_EQ(team_vault_status_error(500, " oops "), "team vault request failed (500):  oops ");
}

std::string error_of(const std::variant<Json, std::string>& v) {
    return std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : "<ok>";
}

TEST(ParseTeamCredential, Bodies) {
    EXPECT_EQ(std::get<Json>(parse_team_credential(Json{{"host", "h"}})), (Json{{"host", "h"}}));
    // Json built from a C++ string is a JSON string value, not parsed text. The parser has to read
    // it a second time to reach the object.
    EXPECT_EQ(std::get<Json>(parse_team_credential(Json(R"({"host":"h"})"))), (Json{{"host", "h"}}));
    // An array inside a string is unreadable, while a bare array, further down, counts as missing.
    EXPECT_EQ(error_of(parse_team_credential(Json("[1]"))), "team credential body is unreadable");
    EXPECT_EQ(error_of(parse_team_credential(Json("not json"))), "team credential body is unreadable");
    EXPECT_EQ(error_of(parse_team_credential(Json("   "))), "team credential body is empty");
    EXPECT_EQ(error_of(parse_team_credential(Json(""))), "team credential body is empty");
    for (Json missing : {Json(nullptr), Json(3), Json(true), Json::array()}) {
        EXPECT_EQ(error_of(parse_team_credential(missing)), "team credential body is missing") << missing;
    }
    EXPECT_EQ(error_of(parse_team_credential(std::nullopt)), "team credential body is missing");
}

// Flattens the result to host|username|password|key|passphrase|port, or to the error text alone.
// "-" marks an absent optional; the username is a plain string, so an empty one shows as nothing
// between the bars.
std::string ssh(const Json& item) {
    auto v = team_ssh_credentials(item);
    if (auto* e = std::get_if<std::string>(&v)) return *e;
    const TeamSshCredentials& c = std::get<TeamSshCredentials>(v);
    return c.host + "|" + c.username + "|" + c.password.value_or("-") + "|" + c.private_key.value_or("-") + "|" +
           c.passphrase.value_or("-") + "|" + std::to_string(c.port);
}

Json item_with(Json body) { return Json{{"item_type", "sftp"}, {"data", std::move(body)}}; }

TEST(TeamSshCredentials, Readers) {
    EXPECT_EQ(ssh(item_with(Json{{"host", "h"}, {"username", "u"}, {"password", "p"}, {"privateKey", "k"},
                                 {"passphrase", "s"}, {"port", 2200}})),
              "h|u|p|k|s|2200");
    // The host keeps its blanks, an empty password becomes absent, and a missing port becomes 22.
    EXPECT_EQ(ssh(item_with(Json{{"host", " h "}, {"username", ""}, {"password", ""}})), " h ||-|-|-|22");
    EXPECT_EQ(ssh(Json{{"item_type", "ftp"}, {"data", Json{{"host", "h"}}}}), "not an SFTP connection");
    EXPECT_EQ(ssh(Json{{"data", Json{{"host", "h"}, {"protocol", "ftps"}}}}),
              "not an SSH-capable connection (protocol is FTP/FTPS)");
    // Upper-case "SFTP" is refused with the same text, while an empty protocol, next, counts as
    // none given.
    EXPECT_EQ(ssh(item_with(Json{{"host", "h"}, {"protocol", "SFTP"}})),
              "not an SSH-capable connection (protocol is FTP/FTPS)");
    EXPECT_EQ(ssh(item_with(Json{{"host", "h"}, {"protocol", ""}})), "h||-|-|-|22");
    EXPECT_EQ(ssh(item_with(Json{{"host", ""}})), "connection has no host");
    EXPECT_EQ(ssh(item_with(Json{{"port", 22}})), "connection has no host");
    EXPECT_EQ(ssh(Json{{"item_type", "sftp"}}), "team credential body is missing");
    EXPECT_EQ(ssh(item_with(Json(R"({"host":"h","port":"2222"})"))), "h||-|-|-|2222");

    // JSON numbers must be integers from 1 to 65535, so 22.0 is out of range too. Strings may have
    // blanks around them or a plus sign, but one outside that range, such as "0" or "65536", is
    // "not a number". null gives the default 22.
    struct Port {
        Json value;
        std::string want;
    } ports[] = {
        {22.0, "connection port is out of range"}, {-1, "connection port is out of range"},
        {0, "connection port is out of range"},    {65536, "connection port is out of range"},
        {" 2222 ", "h||-|-|-|2222"},               {"+80", "h||-|-|-|80"},
        {"0", "connection port is not a number"},  {"65536", "connection port is not a number"},
        {"abc", "connection port is not a number"}, {"", "connection port is not a number"},
        {true, "connection port is not a number"}, {nullptr, "h||-|-|-|22"},
        {65535, "h||-|-|-|65535"},
    };
    // The host is valid in each round, so the port alone decides the outcome.
    for (const Port& p : ports) EXPECT_EQ(ssh(item_with(Json{{"host", "h"}, {"port", p.value}})), p.want) << p.value;
}

}  // namespace
}  // namespace zolvet::vault_team
