#include "vault/team/team_fetch.h"

#include <openssl/crypto.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <limits>
#include <memory>

#include "core/error.h"
#include "core/wiping_allocator.h"
#include "lib/app.h"
#include "net/http/charset.h"
#include "net/http/response.h"
#include "net/http/transfer.h"
#include "net/http/transfer_loop.h"
#include "sync/engine/engine.h"
#include "sync/engine/token_destination.h"

namespace zolvet::vault_team {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::string_view kNotSignedIn = "team vault: not signed in";
constexpr std::string_view kMalformedRef = "team vault: malformed item id";
constexpr std::string_view kUnreachable = "team vault unreachable: ";
constexpr std::string_view kUnreadable = "team vault sent an unreadable response: ";
constexpr std::string_view kTeamRefPrefix = "team:";

std::atomic<std::int64_t> g_time_limit_ms{20'000};

// An item holds at most 64 KiB of data: a reply far past that is refused
// instead of collected, whatever the service sends.
constexpr std::size_t kMaxReplyBytes = 1 << 20;

// One exchange as a plain value, so it can be carried back to the caller's
// executor before anything is thrown.
struct Exchanged {
    std::optional<std::string> send_failure;  // no answer head arrived
    long status = 0;
    std::string content_type;
    WipedString body;  // the item's secrets: wiped when released
    std::optional<std::string> body_failure;
};

asio::awaitable<Exchanged> exchange(std::shared_ptr<http::Transfer> transfer) {
    Exchanged out;
    http::ResponseHead head;
    try {
        head = co_await transfer->send(std::nullopt);
    } catch (const Error& e) {
        out.send_failure = e.text();
        co_return out;
    }
    out.status = head.status;
    out.content_type = http::response_headers(head).content_type;
    try {
        for (;;) {
            http::BodyRead got = co_await transfer->read(std::nullopt);
            bool over = false;
            for (auto& piece : got.pieces) {
                over = over || out.body.size() + piece.size() > kMaxReplyBytes;
                if (!over) out.body.append(piece);
                OPENSSL_cleanse(piece.data(), piece.size());
            }
            if (over) {
                out.body_failure = "reply over 1 MiB";
                break;
            }
            if (got.cancelled) {
                out.body_failure = "request abandoned";
                break;
            }
            if (got.end) break;
        }
    } catch (const Error& e) {
        // The head arrived; the body broke off, ran out of time or could not be decoded.
        out.body_failure = e.text();
    }
    co_return out;
}

}  // namespace

void set_team_vault_time_limit_for_test(std::chrono::milliseconds limit) { g_time_limit_ms = limit.count(); }

Json read_team_item_reply(long status, std::string_view body, std::string_view content_type,
                          const std::optional<std::string>& body_failure) {
    if (status >= 200 && status <= 299) {
        if (body_failure) throw Error(std::string(kUnreadable) + *body_failure);
        try {
            // Numbers past 64 bits read as the service's writer meant them.
            return parse_strict(body, kStoredValueLimits);
        } catch (const JsonParseError& e) {
            // The reader's own words only: an excerpt of the body could be a password.
            throw Error(std::string(kUnreadable) + request_reader_text(e.what()));
        }
    }
    std::string text = body_failure ? std::string() : http::decode_body_text(body, content_type);
    const auto shown = static_cast<std::uint16_t>(
        status < 0 || status > std::numeric_limits<std::uint16_t>::max() ? 0 : status);
    throw Error(team_vault_status_error(shown, text));
}

asio::awaitable<Json> fetch_team_vault_item(lib::App& app, std::string team_id, std::string item_id) {
    // Read afresh for every fetch: a sign-out or an account switch counts at once.
    std::optional<sync::SyncAuth> auth;
    if (auto engine = app.state<sync::EngineState>()) auth = sync::clone_sync_auth(*engine);
    if (!auth) throw Error(std::string(kNotSignedIn));

    http::OutgoingRequest request;
    request.method = "GET";
    request.url = team_item_url(auth->base_url, team_id, item_id);
    // The bearer token goes out encrypted, or in the clear only to this machine.
    sync::TokenDestination destination;
    try {
        destination = sync::check_token_destination(request.url);
    } catch (const Error& e) {
        throw Error(std::string(kUnreachable) + e.text());
    }
    request.headers.emplace_back("Authorization", "Bearer " + auth->bearer_token);
    request.headers.emplace_back("X-Client-Id", auth->client_id);
    request.headers.emplace_back("Accept", "application/json");

    auto loop = app.state<http::TransferLoop>();
    if (!loop) throw Error(std::string(kUnreachable) + "the transfer loop is not running");
    // A client of its own: none of the user's request preferences, no shared
    // connection or cookie, and no redirect, so the token never reaches a
    // host the base URL does not name.
    http::HttpClient client;
    client.user_agent.reset();
    client.redirects = http::RedirectMode::None;
    sync::route_loopback_directly(client, destination);

    const auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<http::Transfer> transfer;
    try {
        transfer = http::Transfer::create(*loop, std::move(client), std::move(request), http::Clock::now(),
                                          std::chrono::milliseconds(g_time_limit_ms.load()));
    } catch (const Error& e) {
        throw Error(std::string(kUnreachable) + e.text());
    }
    http::TransferGuard guard{transfer};
    Exchanged got = co_await exchange(transfer);
    // The transfer may resume us on the loop thread: the caller goes on where it started.
    co_await asio::post(executor, asio::use_awaitable);

    if (got.send_failure) throw Error(std::string(kUnreachable) + *got.send_failure);
    co_return read_team_item_reply(got.status, std::string_view(got.body.data(), got.body.size()), got.content_type,
                                   got.body_failure);
}

asio::awaitable<std::optional<TeamSshCredentials>> resolve_team_vault_ref(lib::App& app, std::string connection_id) {
    if (!std::string_view(connection_id).starts_with(kTeamRefPrefix)) co_return std::nullopt;
    auto ids = split_team_item_ref(connection_id);
    if (!ids) throw Error(std::string(kMalformedRef));
    Json item = co_await fetch_team_vault_item(app, std::move(ids->first), std::move(ids->second));
    auto credentials = team_ssh_credentials(item);
    wipe_json_strings(item);
    if (auto* error = std::get_if<std::string>(&credentials)) throw Error(std::move(*error));
    co_return std::move(std::get<TeamSshCredentials>(credentials));
}

}  // namespace zolvet::vault_team
