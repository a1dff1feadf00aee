/*
 * Checks the two ends of a token request: the form fields sent and the JSON answer read back. It
 * also checks quotable_body, which decides whether a response body may be quoted as it stands.
 * Forms are compared as ordered lists, so the order of the fields is part of what is tested.
 */
#include <gtest/gtest.h>

#include "core/error.h"
#include "oauth/token_requests.h"

namespace zolvet::oauth {
namespace {

TEST(TokenForm, FieldsInOrderOptionalOnesOnlyWhenNonEmpty) {
    // The secret and the verifier are both empty here, yet they differ: code_verifier is sent as
    // an empty field, while client_secret is left out until it has a value and then goes last. The
    // "u" appears in no field.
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
    // An empty refresh token is still sent; only the optional fields are dropped when empty.
    EXPECT_EQ(token_form(RefreshTokenRequest{"u", "cid", "s", ""}),
              (FormFields{{"grant_type", "refresh_token"}, {"refresh_token", ""}, {"client_id", "cid"},
                          {"client_secret", "s"}}));
}

TEST(TokenResponseReading, StrictTypesAndNullAsAbsent) {
    // The largest 64-bit expiry must survive unrounded, which a double could not do. The unread
    // scope is dropped, a null token_type counts as absent, and the output has its own key order
    // whatever the input's was.
    TokenResponse full = parse_token_response(
        R"({"scope":"x","expires_in":18446744073709551615,"token_type":null,"refresh_token":"r","access_token":"a"})");
    EXPECT_EQ(to_compact(token_response_json(full)),
              R"({"access_token":"a","refresh_token":"r","token_type":null,"expires_in":18446744073709551615})");

    // An expiry must be a non-negative whole number, not a string. The access token must be
    // present and not null, and a repeated key is refused rather than letting one of the two win.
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

TEST(QuotableBody, WithheldWhenATokenIsNamedAnywhere) {
    const std::string withheld = "<body withheld: it carries a token>";
    struct Case {
        std::string body;
        bool kept;
    };
    // A token name withholds the body when it is a JSON key at any depth, stands in JSON that does
    // not parse, or is a form field name, even bare or percent-encoded (%5F is the underscore). As
    // a mere word in HTML it does not.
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // The notice replaces the whole body, not just the token's value.
        EXPECT_EQ(quotable_body(c.body), c.kept ? c.body : withheld);
    }
}

}  // namespace
}  // namespace zolvet::oauth
