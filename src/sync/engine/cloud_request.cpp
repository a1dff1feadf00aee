// The one place where the sync engine talks HTTP to the cloud service: each
// exchange is a transfer of its own on the shared transfer loop, so a cloud
// that holds its replies costs no thread while the engine waits for it.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "lib/app.h"
#include "net/http/client.h"
#include "net/http/transfer.h"
#include "net/http/transfer_loop.h"
#include "net/http/whole_body.h"
#include "sync/engine/cloud_target.h"
#include "sync/engine/token_destination.h"

namespace zolvet::sync {

namespace asio = boost::asio;

namespace {

// What a reply may hold once decoded: above a large pull page (200,000
// changes are about 48 MB), far below what a compressed flood would become.
constexpr std::size_t kMaxCloudReplyBytes = 64 * 1024 * 1024;

bool is_valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// The client of one exchange.
http::HttpClient exchange_client(const CloudClient& settings, const TokenDestination& destination) {
    http::HttpClient client;
    client.user_agent.reset();
    client.connect_timeout = settings.settings().connect_timeout;
    client.tcp_keepalive = settings.settings().keep_alive;
    client.redirects = http::RedirectMode::None;
    route_loopback_directly(client, destination);
    return client;
}

// The outcome of one exchange as a plain value: the caller's `||` must not
// mistake a failure for the other branch finishing first.
struct Exchanged {
    std::optional<CloudResponse> response;
    std::optional<TargetError> failure;
};

asio::awaitable<Exchanged> exchange_on_loop(std::shared_ptr<http::Transfer> transfer);

// Back onto the caller's executor: the transfer may resume its waiter on
// the loop thread, and the `||` around the exchange must only ever see it
// finish where its other branch runs (a strand, for a scope task).
asio::awaitable<void> resume_on_own_executor() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

asio::awaitable<Exchanged> exchange(std::shared_ptr<http::Transfer> transfer) {
    Exchanged out = co_await exchange_on_loop(std::move(transfer));
    co_await resume_on_own_executor();
    co_return out;
}

asio::awaitable<Exchanged> exchange_on_loop(std::shared_ptr<http::Transfer> transfer) {
    Exchanged out;
    http::ResponseHead head;
    try {
        head = co_await transfer->send(std::nullopt);
    } catch (const Error& e) {
        out.failure = TargetError::offline(e.text());
        co_return out;
    }
    CloudResponse response;
    response.status = head.status;
    try {
        http::WholeBody body = co_await http::read_whole_body(*transfer, kMaxCloudReplyBytes);
        response.body = std::move(body.bytes);
        if (body.end == http::WholeBody::End::TooLarge) {
            response.body.clear();
            response.body_failure = fmt::format("reply over {} MiB", kMaxCloudReplyBytes >> 20);
        } else if (body.end == http::WholeBody::End::Cancelled) {
            response.body_failure = "request abandoned";
        }
    } catch (const Error& e) {
        // The head arrived; the body broke off or could not be decoded.
        response.body_failure = e.text();
    }
    out.response = std::move(response);
    co_return out;
}

// Waits until cancelled (by the caller, or because the exchange finished
// first), then ends the transfer: a cancelled caller does not wait for the
// cloud's answer or its time limit.
asio::awaitable<void> cancel_when_cancelled(std::shared_ptr<http::Transfer> transfer) {
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
    transfer->cancel();
}

}  // namespace

asio::awaitable<CloudResponse> send_cloud_request(lib::App& app, const CloudTarget& target, CloudRequest request) {
    TokenDestination destination;
    try {
        destination = check_token_destination(request.url);
    } catch (const Error& e) {
        throw TargetError::offline(e.text());
    }
    if (!target.client) throw TargetError::offline("builder error: the target has no HTTP client");
    for (const auto& [name, value] : request.headers) {
        // Never echo the value: it may be the token.
        if (!is_valid_header_value(value)) {
            throw TargetError::offline(fmt::format("builder error: invalid value of header {}", name));
        }
    }
    auto loop = app.state<http::TransferLoop>();
    if (!loop) throw TargetError::offline("builder error: the transfer loop is not running");

    http::OutgoingRequest out;
    out.method = request.method;
    out.url = std::move(request.url);
    out.headers = std::move(request.headers);
    if (request.body) {
        out.headers.emplace_back("Content-Type", "application/json");
        out.body = std::move(request.body);
    }
    std::shared_ptr<http::Transfer> transfer;
    try {
        transfer = http::Transfer::create(*loop, exchange_client(*target.client, destination), std::move(out),
                                          http::Clock::now(), target.client->settings().total_timeout);
    } catch (const Error& e) {
        throw TargetError::offline(e.text());
    }

    using namespace asio::experimental::awaitable_operators;
    // Named first: GCC 12 mishandles temporaries inside a co_await expression.
    asio::awaitable<Exchanged> exchanging = exchange(transfer);
    asio::awaitable<void> watching = cancel_when_cancelled(transfer);
    auto outcome = co_await (std::move(exchanging) || std::move(watching));
    transfer->cancel();  // done with it either way; closes its connection
    auto state = co_await asio::this_coro::cancellation_state;
    if (outcome.index() != 0 || state.cancelled() != asio::cancellation_type::none) {
        throw TargetError::offline("request abandoned");
    }
    Exchanged exchanged = std::move(std::get<0>(outcome));
    if (exchanged.failure) throw *exchanged.failure;
    co_return std::move(*exchanged.response);
}

asio::awaitable<Json> fetch_scope_meta(lib::App& app, const CloudTarget& target) {
    CloudResponse response = co_await send_cloud_request(app, target, cloud_get(target, "meta"));
    co_return read_cloud_reply(response, &decode_json_document);
}

}  // namespace zolvet::sync
