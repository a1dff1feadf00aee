/*
 * Joins the sign-in's commands to the code that does the work: three drive the process-wide
 * callback listener, three post a token form and answer with JSON. An authorization-code sign-in
 * runs them in order: bind gives the port for the redirect address, await yields the code and
 * state, and the exchange turns that code into tokens. Nothing here catches errors, so a text
 * thrown below leaves the command as it is.
 */
#include "net/oauth/commands.h"

#include "core/runtime.h"
#include "lib/app.h"
#include "net/http/commands.h"
#include "net/oauth/callback_listener.h"
#include "net/oauth/token_requests.h"

namespace zolvet::oauth {
namespace {

boost::asio::awaitable<Json> oauth_bind_callback_command(lib::Invocation& in) {
    auto expected_state = in.arg<std::string>("expectedState");
    co_return oauth_callback_listener().bind(in.app().runtime().io(), std::move(expected_state));
}

boost::asio::awaitable<Json> oauth_await_callback_command(lib::Invocation& in) {
    OAuthCallbackResult result = co_await oauth_callback_listener().await(in.app().runtime().io());
    Json out = Json::object();
    out["code"] = std::move(result.code);
    out["state"] = std::move(result.state);
    co_return out;
}

Json oauth_cancel_callback_command(lib::Invocation&) {
    oauth_callback_listener().cancel();
    return nullptr;
}

// One body serves the three grants: `Record` picks both the argument decoder and the `token_form`
// overload at compile time.
template <class Record>
boost::asio::awaitable<Json> token_command(lib::Invocation& in) {
    auto request = in.arg<Record>("request");
    FormFields fields = token_form(request);
    // The form copied its values before this, and `token_url` is not among them, so moving it out
    // is harmless.
    TokenResponse response = co_await request_token(in.app(), std::move(request.token_url), std::move(fields));
    co_return token_response_json(response);
}

}  // namespace

void register_oauth_commands(lib::CommandRegistry& commands) {
    commands.bind("oauth_bind_callback", &oauth_bind_callback_command);
    commands.bind("oauth_await_callback", &oauth_await_callback_command);
    commands.bind("oauth_cancel_callback", &oauth_cancel_callback_command);
    // A token request is one HTTP exchange: it runs on the transfer loop.
    const auto loop = &http::transfer_loop_home;
    commands.bind("oauth_exchange_token", lib::homed_on(&token_command<TokenExchangeRequest>, loop));
    commands.bind("oauth_client_credentials", lib::homed_on(&token_command<ClientCredentialsRequest>, loop));
    commands.bind("oauth_refresh_token", lib::homed_on(&token_command<RefreshTokenRequest>, loop));
}

void on_oauth_exit(lib::App&) { oauth_callback_listener().stop(); }

}  // namespace zolvet::oauth
