// Token requests of the three OAuth 2.0 grants: one form posted to the
// endpoint the interface names, the answer read as a token response. The
// interface supplies every value; nothing is kept, retried or logged.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "lib/args.h"

namespace zolvet::lib {
class App;
}

namespace zolvet::oauth {

struct TokenExchangeRequest {
    std::string token_url;
    std::string client_id;
    std::optional<std::string> client_secret;
    std::string code;
    std::string redirect_uri;
    std::string code_verifier;
};

struct ClientCredentialsRequest {
    std::string token_url;
    std::string client_id;
    std::optional<std::string> client_secret;
    std::optional<std::string> scope;
};

struct RefreshTokenRequest {
    std::string token_url;
    std::string client_id;
    std::optional<std::string> client_secret;
    std::string refresh_token;
};

struct TokenResponse {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::string> token_type;
    std::optional<std::uint64_t> expires_in;
};

using FormFields = std::vector<std::pair<std::string, std::string>>;

// The form of each grant, fields in the order the endpoint gets them.
FormFields token_form(const TokenExchangeRequest& request);
FormFields token_form(const ClientCredentialsRequest& request);
FormFields token_form(const RefreshTokenRequest& request);

// A 2xx body read as a token response; throws lib::DecodeFailure or
// JsonParseError with the reader's text.
TokenResponse parse_token_response(std::string_view body);

// All four members in order, null when not given.
Json token_response_json(const TokenResponse& response);

// The body's text as it may appear in an error text: withheld when any
// reading of it names a token (a JSON member name, quoted or bare, escaped or
// not, in any ASCII case, with or without "_" and "-"; a form field), in the
// bytes as they arrived or in the text they were decoded to; else whole.
std::string quotable_body(std::string_view bytes, std::string_view text);
// The same for a body whose bytes are its text.
std::string quotable_body(std::string_view body);

// Posts the form and reads the answer. Throws Error with the client's text,
// "Invalid token response: ..." or "Token request failed (...): ...".
boost::asio::awaitable<TokenResponse> request_token(lib::App& app, std::string token_url, FormFields fields);

}  // namespace zolvet::oauth

namespace zolvet::lib {
template <>
struct ArgDecoder<oauth::TokenExchangeRequest> {
    static oauth::TokenExchangeRequest decode(const Json& v);
};
template <>
struct ArgDecoder<oauth::ClientCredentialsRequest> {
    static oauth::ClientCredentialsRequest decode(const Json& v);
};
template <>
struct ArgDecoder<oauth::RefreshTokenRequest> {
    static oauth::RefreshTokenRequest decode(const Json& v);
};
}  // namespace zolvet::lib
