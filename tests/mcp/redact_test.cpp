#include "mcp/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/json.h"

namespace zolvet::mcp {
namespace {

struct Case {
    std::string_view input;
    std::string_view expected;
};

void check(std::initializer_list<Case> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(redact_secrets(c.input), c.expected);
    }
}

TEST(RedactSecrets, PrivateKeyBlocks) {
    check({
        {"", ""},
        {"a -----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY----- b", "a <REDACTED PRIVATE KEY> b"},
        {"-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END EC PRIVATE KEY-----", "<REDACTED PRIVATE KEY>"},
        {"x -----BEGIN OPENSSH PRIVATE KEY-----\nnever ends\nat all", "x <REDACTED PRIVATE KEY>"},
        {"-----BEGIN PRIVATE KEY-----a-----END PRIVATE KEY----- mid -----BEGIN PRIVATE KEY-----b"
         "-----END PRIVATE KEY-----",
         "<REDACTED PRIVATE KEY> mid <REDACTED PRIVATE KEY>"},
        {"-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----", "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----"},
    });
}

TEST(RedactSecrets, ConnectionStringsKeepAllButThePassword) {
    check({
        {"postgres://admin:s3cret@db.local:5432/app?x=1", "postgres://admin:<REDACTED>@db.local:5432/app?x=1"},
        {"REDIS://u:p@ss@cache:6379", "REDIS://u:<REDACTED>@cache:6379"},
        {"mysql://root:pw@host#frag", "mysql://root:<REDACTED>@host#frag"},
        {"postgres://u:pw@host and more", "postgres://u:pw@host and more"},
        {"postgres://admin@host/db", "postgres://admin@host/db"},
    });
}

TEST(RedactSecrets, CredentialPairs) {
    check({
        {"password=hunter2", "password=<REDACTED>"},
        {"db; PassWord : 'a b c' rest", "db; PassWord : <REDACTED> rest"},
        {"(api-key=\"x y\")", "(api-key=<REDACTED>)"},
        {"x,client_secret=abc,y", "x,client_secret=<REDACTED>,y"},
        {"mytoken=abc", "mytoken=abc"},
        {"x-token=abc", "x-token=abc"},
        {"a\u00A0secret=xyz", "a\u00A0secret=<REDACTED>"},
        {"private_key=-----BEGIN PRIVATE KEY-----\nabc\n-----END PRIVATE KEY-----",
         "private_key=<REDACTED PRIVATE KEY>"},
    });
}

// A text that still names a token with its value after the six steps, in
// any reading of its bytes, leaves as the marker alone; one whose token
// values were already replaced, or that only mentions the word, is kept.
TEST(RedactSecrets, TextsNamingATokenAreWithheldWhole) {
    const std::string utf16le("{\0\"\0t\0o\0k\0e\0n\0\"\0:\0\"\0x\0\"\0}\0", 22);
    const std::string utf16be("\0{\0\"\0a\0c\0c\0e\0s\0s\0T\0o\0k\0e\0n\0\"\0:\0\"\0x\0\"\0}", 34);
    const struct {
        std::string input;
        std::string expected;
    } cases[] = {
        {R"({"token":"abc"})", "<REDACTED>"},
        {R"(<br/>{"access\u005ftoken":"abc"})", "<REDACTED>"},
        {R"({"acc\u0065ss_token": "abc"})", "<REDACTED>"},
        {R"({"accessToken":"abc"})", "<REDACTED>"},
        {R"({"Refresh-Token":"abc"})", "<REDACTED>"},
        {R"(answer {"data":{"id_token":"abc"}})", "<REDACTED>"},
        {R"({access_token: "abc"})", "<REDACTED>"},
        {"https://h/p?token=abc&api_key=def", "<REDACTED>"},
        {"accessToken=abc", "accessToken=<REDACTED>"},
        {"https://h/cb#access_token=abc", "<REDACTED>"},
        {"refresh%5Ftoken=abc", "<REDACTED>"},
        {utf16le, "<REDACTED>"},
        {utf16be, "<REDACTED>"},
        // Already replaced, or no token named with a value: kept.
        {"token: abc", "token: <REDACTED>"},
        {"x; access_token = 'a b'", "x; access_token = <REDACTED>"},
        {R"({"token_type":"bearer","expires_in":3600})", R"({"token_type":"bearer","expires_in":3600})"},
        {R"({"error":"invalid_token"})", R"({"error":"invalid_token"})"},
        {"the token has expired: sign in again", "the token has expired: sign in again"},
        {R"(send the "token" header: once)", R"(send the "token" header: once)"},
        {"grant_type=refresh_token", "grant_type=refresh_token"},
        {R"({"token":null,"id_token":false,"refresh_token":""})", R"({"token":null,"id_token":false,"refresh_token":""})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(redact_secrets(c.input), c.expected);
    }
}

TEST(RedactSecrets, AuthorizationSchemes) {
    check({
        {"Authorization: Bearer    abcdefgh123", "Authorization: Bearer <REDACTED>"},
        {"BASIC dXNlcjpwYXNz", "BASIC <REDACTED>"},
        {"bearer abcdefg", "bearer abcdefg"},
        {"use basic authentication", "use basic <REDACTED>"},
        {"xBearer abcdefghij", "xBearer abcdefghij"},
        // The boundary is a Unicode one: a letter before the scheme word joins it.
        {"\u00e9Bearer abcdefghij", "\u00e9Bearer abcdefghij"},
        {"\u2014Bearer abcdefghij", "\u2014Bearer <REDACTED>"},
        {"Token\u3000abcdefghij", "Token <REDACTED>"},
    });
}

TEST(RedactSecrets, VendorTokens) {
    const std::string google = "AIza" + std::string(34, 'x') + "-";
    check({
        {"key sk-ant-api03-abcdefghijklmnop", "key <REDACTED>"},
        {"sk-abcdefghijklmnopqrst", "<REDACTED>"},
        {"sk-short", "sk-short"},
        {"ghp_abcdefghijklmnopqrstuvwxyz0123456789", "<REDACTED>"},
        {"xoxb-1234567890-abcdef", "<REDACTED>"},
        {"AKIAABCDEFGHIJKLMNOP.", "<REDACTED>."},
        {"AKIAABCDEFGHIJKLMNOPQ", "AKIAABCDEFGHIJKLMNOPQ"},
        {"AKIAABCDEFGHIJKLMNOP\u00e9", "AKIAABCDEFGHIJKLMNOP\u00e9"},
        {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N", "<REDACTED>"},
        {"\u00e9sk-abcdefghijklmnopqrst", "\u00e9sk-abcdefghijklmnopqrst"},
    });
    // A Google key ending in "-": a letter after it makes the boundary, even
    // a non-ASCII one, and an ASCII letter right after the 35 characters
    // (here "x") is part of a longer word.
    EXPECT_EQ(redact_secrets(google + "\u00e9"), "<REDACTED>\u00e9");
    EXPECT_EQ(redact_secrets("AIza" + std::string(35, 'x') + "x"), "AIza" + std::string(36, 'x'));
}

TEST(RedactSecrets, MediaKeyAttributes) {
    check({
        {R"(<img src="a.png" data-enc-key="abc" data-enc='q'>)", R"(<img src="a.png">)"},
        {"<img DATA-ENC-KEY=zz>", "<img>"},
        {"<img data-encrypted=\"1\">", "<img data-encrypted=\"1\">"},
        {"<img data-enc-foo=1>", "<img-foo=1>"},
        {"<img data-enc>", "<img>"},
        {"<img xdata-enc=1>", "<img xdata-enc=1>"},
        // data-enc-key followed by a letter is the shorter name data-enc.
        {"<img data-enc-key\u00e9=1>", "<img-key\u00e9=1>"},
        {"<img data-enc\u00e9=1>", "<img data-enc\u00e9=1>"},
    });
}

TEST(RedactJsonValue, StringsKeysAndCollisions) {
    Json value = Json::parse(R"({"id":"password=x","n":1,"b":true,"z":null,"list":["Bearer abcdefghij",""],)"
                             R"("nested":{"token=a":1,"keep":2,"token=b":3}})");
    redact_json_value(value);
    EXPECT_EQ(to_compact(value),
              R"({"id":"password=<REDACTED>","n":1,"b":true,"z":null,"list":["Bearer <REDACTED>",""],)"
              R"("nested":{"token=<REDACTED>":3,"keep":2}})");
}

TEST(RedactJsonValue, MembersNamedAsTokensKeepNoValue) {
    Json value = Json::parse(R"({"access_token":"a","accessToken":"b","token":"c","Id-Token":"d",)"
                             R"("token_type":"bearer","tokens":"e","refresh_token":7,"TOKEN":"","idToken":null,"Token":{"v":"g"},)"
                             R"("nested":[{"refreshToken":"f"}]})");
    redact_json_value(value);
    EXPECT_EQ(to_compact(value),
              R"({"access_token":"<REDACTED>","accessToken":"<REDACTED>","token":"<REDACTED>","Id-Token":"<REDACTED>",)"
              R"("token_type":"bearer","tokens":"e","refresh_token":"<REDACTED>","TOKEN":"","idToken":null,)"
              R"("Token":"<REDACTED>","nested":[{"refreshToken":"<REDACTED>"}]})");
    // The value's text item, redacted again on the way out, stays as it is.
    EXPECT_EQ(redact_secrets(to_compact(value)), to_compact(value));
}

TEST(RedactJsonValue, RedactedTextLeavesTheOriginalUntouched) {
    Json value = {{"error", {{"message", "api_key=abc"}}}};
    EXPECT_EQ(redacted_json_text(value), R"({"error":{"message":"api_key=<REDACTED>"}})");
    EXPECT_EQ(value["error"]["message"], "api_key=abc");
}

}  // namespace
}  // namespace zolvet::mcp
