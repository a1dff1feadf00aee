/*
 * Turns a grant record into a form, posts it once over the app's transfer loop and reads the
 * answer as tokens. The argument decoders build the record, `token_form` lays out its fields,
 * `request_token` sends them and gives a 2xx body to `parse_token_response`, and
 * `token_response_json` shapes the result for the interface. Wherever an error text quotes the
 * server's body, the quote goes through `quotable_body` first.
 */
#include "net/oauth/token_requests.h"

#include <chrono>

#include "core/error.h"
#include "core/token_names.h"
#include "core/whatwg_url.h"
#include "lib/app.h"
#include "net/http/charset.h"
#include "net/http/reason_phrase.h"
#include "net/http/response.h"
#include "net/http/transfer.h"
#include "net/http/whole_body.h"

namespace zolvet::oauth {
namespace {

using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 10s;
constexpr auto kTotalTimeout = 30s;
// A token answer is a few kilobytes; a server that sends more is not kept.
constexpr std::size_t kMaxTokenAnswerBytes = 1 << 20;

// An empty string counts as not given: an interface that sends "" for an unused secret or scope
// gets a form without that field, not one with an empty value.
void add_if_given(FormFields& fields, std::string_view name, const std::optional<std::string>& value) {
    if (value && !value->empty()) fields.emplace_back(std::string(name), *value);
}

// Any reading naming a token, by the one judge of token names.
bool carries_token(std::string_view reading) { return names_token(reading); }

}  // namespace

// The fields in the initializer are sent even when empty; only the secret can drop out.
// `token_url` is where the form goes, so it is not a field.
FormFields token_form(const TokenExchangeRequest& r) {
    FormFields f{{"grant_type", "authorization_code"},
                 {"code", r.code},
                 {"redirect_uri", r.redirect_uri},
                 {"client_id", r.client_id},
                 {"code_verifier", r.code_verifier}};
    add_if_given(f, "client_secret", r.client_secret);
    return f;
}

FormFields token_form(const ClientCredentialsRequest& r) {
    FormFields f{{"grant_type", "client_credentials"}, {"client_id", r.client_id}};
    add_if_given(f, "client_secret", r.client_secret);
    add_if_given(f, "scope", r.scope);
    return f;
}

FormFields token_form(const RefreshTokenRequest& r) {
    FormFields f{{"grant_type", "refresh_token"}, {"refresh_token", r.refresh_token}, {"client_id", r.client_id}};
    add_if_given(f, "client_secret", r.client_secret);
    return f;
}

// Text that is not strict JSON fails before the record reader sees it; JSON of the wrong shape
// fails inside the reader. Only the access token is required: {"access_token":"a"} parses and
// leaves the other three members unset.
TokenResponse parse_token_response(std::string_view body) {
    Json value;
    try {
        value = parse_strict(body);
    } catch (const JsonParseError& e) {
        // The library's excerpt of what it read last may be the token itself.
        throw JsonParseError(request_reader_text(e.what()));
    }
    lib::RecordReader reader(value, "struct TokenResponse");
    TokenResponse out;
    out.access_token = reader.required<std::string>("access_token");
    out.refresh_token = reader.optional<std::string>("refresh_token");
    out.token_type = reader.optional<std::string>("token_type");
    out.expires_in = reader.optional<std::uint64_t>("expires_in");
    return out;
}

Json token_response_json(const TokenResponse& r) {
    Json out = Json::object();
    out["access_token"] = r.access_token;
    // Both arms are wrapped in `Json` because the conditional operator needs one common type.
    out["refresh_token"] = r.refresh_token ? Json(*r.refresh_token) : Json(nullptr);
    out["token_type"] = r.token_type ? Json(*r.token_type) : Json(nullptr);
    out["expires_in"] = r.expires_in ? Json(*r.expires_in) : Json(nullptr);
    return out;
}

std::string quotable_body(std::string_view bytes, std::string_view text) {
    // Judged on what leaves as well as on what arrived: a charset label may
    // turn a token's bytes into other characters that still are its bytes.
    const bool carries = carries_token(bytes) || carries_token(text);
    // One match in either form replaces the whole body; no attempt is made to cut out just the
    // token.
    return carries ? std::string("<body withheld: it carries a token>") : std::string(text);
}

std::string quotable_body(std::string_view body) { return quotable_body(body, body); }

// The URL and fields are taken by value so that the coroutine owns them across its suspensions;
// `app` is a reference and must outlive the request.
boost::asio::awaitable<TokenResponse> request_token(lib::App& app, std::string token_url, FormFields fields) {
    auto loop = app.state<http::TransferLoop>();
    if (!loop) throw Error("token request failed: the transfer loop is not running");
    // A client of its own, none of the user's request preferences.
    http::HttpClient client;
    client.user_agent.reset();
    client.connect_timeout = kConnectTimeout;
    http::OutgoingRequest out;
    out.method = "POST";
    out.url = std::move(token_url);
    out.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    out.body = whatwg::form_urlencode(fields);
    // The form holds the client secret, the code or the refresh token.
    out.body_is_credential = true;

    const auto start = http::Clock::now();
    std::shared_ptr<http::Transfer> transfer =
        http::Transfer::create(*loop, std::move(client), std::move(out), start, kTotalTimeout);
    // Cancels the transfer on every way out: the return, a throw, or destruction of the suspended
    // coroutine. Declared after `transfer`, it is destroyed first, while the object it refers to
    // is still held.
    struct CancelAtEnd {
        http::Transfer& t;
        ~CancelAtEnd() { t.cancel(); }
    } cancel_at_end{*transfer};

    http::ResponseHead head = co_await transfer->send(std::nullopt);
    http::WholeBody whole = co_await http::read_whole_body(*transfer, kMaxTokenAnswerBytes);
    // A 302 is a failure here and has its body quoted. A 204 is a success, but its empty body then
    // fails in the parser.
    const bool success = head.status >= 200 && head.status <= 299;
    // A refusal is quoted from what was kept; an answer cut short is no token.
    if (whole.end == http::WholeBody::End::TooLarge && success) {
        throw Error("Invalid token response: the answer is too large");
    }
    // The raw bytes are kept beside the decoded text because `quotable_body` judges both.
    std::string bytes = std::move(whole.bytes);
    std::string content_type = http::response_headers(head).content_type;
    std::string body = http::decode_body_text(bytes, content_type);

    if (success) {
        try {
            // The parser only views `body`, so both handlers can still quote it after a failure.
            co_return parse_token_response(body);
        } catch (const lib::DecodeFailure& e) {
            throw Error(std::string("Invalid token response: ") + e.what() + " \u2014 " + quotable_body(bytes, body));
        } catch (const JsonParseError& e) {
            throw Error(std::string("Invalid token response: ") + e.what() + " \u2014 " + quotable_body(bytes, body));
        }
    }
    // The phrase is looked up from the status code, so a 400 reads "Token request failed (400 Bad
    // Request): " and then the body.
    std::string_view phrase = http::standard_reason_phrase(head.status).value_or("<unknown status code>");
    throw Error("Token request failed (" + std::to_string(head.status) + " " + std::string(phrase) +
                "): " + quotable_body(bytes, body));
}

}  // namespace zolvet::oauth

namespace zolvet::lib {

// The values fill the struct by position, so their order must follow its declaration: swapping
// `code` and `redirect_uri` would still compile. Braced initializers run left to right, so the
// first bad member decides the error.
oauth::TokenExchangeRequest ArgDecoder<oauth::TokenExchangeRequest>::decode(const Json& v) {
    RecordReader r(v, "struct TokenExchangeRequest");
    return {r.required<std::string>("token_url"), r.required<std::string>("client_id"),
            r.optional<std::string>("client_secret"), r.required<std::string>("code"),
            r.required<std::string>("redirect_uri"), r.required<std::string>("code_verifier")};
}

oauth::ClientCredentialsRequest ArgDecoder<oauth::ClientCredentialsRequest>::decode(const Json& v) {
    RecordReader r(v, "struct ClientCredentialsRequest");
    return {r.required<std::string>("token_url"), r.required<std::string>("client_id"),
            r.optional<std::string>("client_secret"), r.optional<std::string>("scope")};
}

// A missing refresh token fails here, before `token_command` has sent anything.
oauth::RefreshTokenRequest ArgDecoder<oauth::RefreshTokenRequest>::decode(const Json& v) {
    RecordReader r(v, "struct RefreshTokenRequest");
    return {r.required<std::string>("token_url"), r.required<std::string>("client_id"),
            r.optional<std::string>("client_secret"), r.required<std::string>("refresh_token")};
}

}  // namespace zolvet::lib
