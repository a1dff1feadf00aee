/*
 * Checks the form fields sent to a token endpoint, the strict reading of its JSON reply, and the
 * rule for quoting a reply body in a message. The first two parts compare whole results, so field
 * order counts. The last two guard secrets: reader errors must not repeat any input, and
 * quotable_body replaces a body that carries a token with a fixed text. Very deep nesting appears
 * in both, since replies come from outside and must not exhaust the stack.
 */
#include <gtest/gtest.h>

#include "core/error.h"
#include "net/oauth/token_requests.h"

namespace zolvet::oauth {
namespace {

// Builds the nested objects used below, where one opening piece of several characters is needed
// 100,000 times.
std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(TokenForm, FieldsInOrderOptionalOnesOnlyWhenNonEmpty) {
    // The empty client secret is left out of the form, while the empty code_verifier is still
    // sent. Once the secret is set it goes last.
    TokenExchangeRequest exchange{"u", "cid", "", "c", "r", ""};
    EXPECT_EQ(token_form(exchange), (FormFields{{"grant_type", "authorization_code"},
                                                {"code", "c"},
                                                {"redirect_uri", "r"},
                                                {"client_id", "cid"},
                                                {"code_verifier", ""}}));
    exchange.client_secret = "s";
    EXPECT_EQ(token_form(exchange).back(), (std::pair<std::string, std::string>{"client_secret", "s"}));

    EXPECT_EQ(token_form(ClientCredentialsRequest{"u", "cid", std::nullopt, "read"}),
              (FormFields{{"grant_type", "client_credentials"}, {"client_id", "cid"}, {"scope", "read"}}));
    // An empty refresh_token is sent as it is; it is not one of the optional fields.
    EXPECT_EQ(token_form(RefreshTokenRequest{"u", "cid", "s", ""}),
              (FormFields{{"grant_type", "refresh_token"}, {"refresh_token", ""}, {"client_id", "cid"},
                          {"client_secret", "s"}}));
}

TEST(TokenResponseReading, StrictTypesAndNullAsAbsent) {
    // The expiry is 2^64 - 1, the largest unsigned 64-bit value, and must come back without
    // rounding. The unknown scope member is dropped, a null token_type is accepted, and the output
    // has its own fixed order whatever the input's was.
    TokenResponse full = parse_token_response(
        R"({"scope":"x","expires_in":18446744073709551615,"token_type":null,"refresh_token":"r","access_token":"a"})");
    EXPECT_EQ(to_compact(token_response_json(full)),
              R"({"access_token":"a","refresh_token":"r","token_type":null,"expires_in":18446744073709551615})");

    // Refused are an expiry that is a string, negative or fractional, an access token that is
    // null, missing or given twice, and bodies that are not a JSON object.
    const char* refused[] = {
        R"({"access_token":"a","expires_in":"3600"})", R"({"access_token":"a","expires_in":-1})",
        R"({"access_token":"a","expires_in":1.5})",    R"({"access_token":null})",
        R"({"token_type":"bearer"})",                  R"({"access_token":"a","access_token":"b"})",
        R"([])",                                       "<html></html>",
        "",
    };
    for (const char* body : refused) {
        SCOPED_TRACE(body);
        EXPECT_ANY_THROW(parse_token_response(body));
    }
}

TEST(TokenResponseReading, ReaderErrorsQuoteNothingRead) {
    struct Case {
        std::string body;
        std::string error;
    };
    // Columns count from 1. The first object is 47 characters long, so the stray tag starts at
    // column 48; the second body has 23 characters and its missing quote is reported at 24.
    // Neither message repeats the token value.
    const Case cases[] = {
        {R"({"token_type":"bearer","access_token":"SECRET"}<b>Warning</b>)",
         "parse error at line 1, column 48: syntax error while parsing value - invalid literal"},
        {R"({"access_token":"SECRET)",
         "parse error at line 1, column 24: syntax error while parsing value - invalid string: missing closing quote"},
        {std::string(200000, '[') + std::string(200000, ']'), "nesting deeper than 128 levels"},
    };
    for (const auto& c : cases) {
        // Only the first 60 characters go into the trace, as the last body is 400,000 long.
        SCOPED_TRACE(c.body.substr(0, 60));
        try {
            parse_token_response(c.body);
            ADD_FAILURE() << "accepted";
        } catch (const JsonParseError& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

TEST(QuotableBody, WithheldWhenATokenIsNamedAnywhere) {
    const std::string withheld = "<body withheld: it carries a token>";
    struct Case {
        std::string body;
        bool kept;
    };
    // What counts is a token's name used as a key, in JSON, in a form or in a URL fragment. As a
    // value ("invalid_token"), as a word of the text, or as part of another key ("tokens",
    // "token_type") it does no harm. Cut or malformed JSON is still withheld, so the check cannot
    // depend on a successful parse.
    const Case cases[] = {
        {R"({"error":"invalid_grant","error_description":"bad code"})", true},
        {"<html>access_token</html>", true},  // only a word of the text
        {"plain text", true},
        {"", true},
        {R"({"access_token":"x"})", false},
        {R"({"data":[{"id_token":"x"}]})", false},
        {R"({"refresh_token":"x",)", false},  // JSON cut short
        {"token_type=bearer&access_token=x", false},
        {"refresh%5Ftoken=x", false},
        {"id_token", false},
        // Nested far deeper than any reader allows: scanned without recursion.
        {std::string(200000, '[') + std::string(200000, ']'), true},
        {std::string(200000, '['), true},
        {repeat(R"({"a":)", 100000) + R"({"access_token":"x"})" + std::string(100000, '}'), false},
        // Every spelling a reader takes for a token member.
        {R"(<br/>{"access\u005ftoken":"x"})", false},
        {R"({"acc\u0065ss_token":"x"})", false},
        {R"({"accessToken":"x"})", false},
        {R"({"Access-Token":"x"})", false},
        {R"({"token":"x"})", false},
        {R"({access_token: "x"})", false},
        {"accessToken=x", false},
        {"https://app/cb?state=s&code=c", true},
        {"https://app/cb#access_token=x", false},
        {std::string("{\0\"\0t\0o\0k\0e\0n\0\"\0:\0", 18), false},  // UTF-16 read byte by byte
        {R"({"error":"invalid_token","error_description":"the token has expired"})", true},
        {R"({"tokens":1,"token_type":"bearer"})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // The result is either the body unchanged or the fixed text; nothing is masked in part.
        EXPECT_EQ(quotable_body(c.body), c.kept ? c.body : withheld);
    }
}

TEST(QuotableBody, JudgedOnTheBytesAsWellAsTheirText) {
    // A body labelled UTF-16: its text reads as other characters, its bytes name the token.
    const std::string bytes = R"({"access_token":"SECRET"})";
    const std::string text = "\xe7\x91\xbb\xe6\x85\xa1";  // what a UTF-16 reading of such bytes begins with
    // The bytes and their decoded text are both examined, and a token's name in either one is
    // enough to withhold the body.
    EXPECT_EQ(quotable_body(bytes, text), "<body withheld: it carries a token>");
    // And the other way round: bytes a charset turns into a token's name.
    const std::string utf16("{\0\"\0t\0o\0k\0e\0n\0\"\0:\0", 18);
    EXPECT_EQ(quotable_body(utf16, R"({"token":)"), "<body withheld: it carries a token>");
    EXPECT_EQ(quotable_body("plain", "plain"), "plain");
}

}  // namespace
}  // namespace zolvet::oauth
