// The one place where the sync engine talks HTTP to the cloud service: each
// exchange is a transfer of its own on the shared transfer loop, so a cloud
// that holds its replies costs no thread while the engine waits for it.
#include <curl/curl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "http/client.h"
#include "http/transfer.h"
#include "http/transfer_loop.h"
#include "lib/app.h"
#include "sync/engine/cloud_target.h"

namespace zolvet::sync {

namespace asio = boost::asio;

namespace {

struct CurlUrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool is_loopback_host(std::string host) {
    host = lower(std::move(host));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host == "localhost" || host == "::1" || host == "0:0:0:0:0:0:0:1") return true;
    // 127.0.0.0/8 in dotted form.
    if (host.rfind("127.", 0) != 0) return false;
    int parts = 0;
    std::size_t start = 0;
    while (start <= host.size()) {
        std::size_t end = host.find('.', start);
        if (end == std::string::npos) end = host.size();
        std::string_view part(host.data() + start, end - start);
        if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), ::isdigit)) return false;
        if (std::stoi(std::string(part)) > 255) return false;
        ++parts;
        start = end + 1;
    }
    return parts == 4;
}

struct Destination {
    std::string scheme;  // lower case
    bool loopback = false;
};

// Where the bearer token would go: only encrypted, or in the clear to this
// machine. A text that is no absolute URL never reaches curl, which would
// guess a scheme for it. Throws TargetError Offline.
Destination check_token_destination(const std::string& url) {
    std::unique_ptr<CURLU, CurlUrlFree> parsed(curl_url());
    if (!parsed) throw TargetError::offline("builder error: out of memory");
    CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
    if (rc != CURLUE_OK) throw TargetError::offline(fmt::format("builder error: {}", curl_url_strerror(rc)));
    char* scheme = nullptr;
    char* host = nullptr;
    Destination out;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) out.scheme = lower(scheme);
    if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) out.loopback = is_loopback_host(host);
    curl_free(scheme);
    curl_free(host);
    const bool allowed = out.scheme == "https" || (out.scheme == "http" && out.loopback);
    if (!allowed) throw TargetError::offline("insecure base URL");
    return out;
}

bool is_valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// The client of one exchange. A loopback cloud is always reached directly:
// a proxy named by the environment would otherwise see the token (in the
// clear on plain http) and answer in the cloud's name.
http::HttpClient exchange_client(const CloudClient& settings, const Destination& destination) {
    http::HttpClient client;
    client.user_agent.reset();
    client.connect_timeout = settings.settings().connect_timeout;
    client.tcp_keepalive = settings.settings().keep_alive;
    client.redirects = http::RedirectMode::None;
    if (destination.loopback) {
        // An explicit proxy choice that never applies to this scheme means
        // "directly, not even through the system's proxy".
        http::ProxyChoice direct;
        direct.scope = destination.scheme == "https" ? http::ProxyScope::HttpOnly : http::ProxyScope::HttpsOnly;
        client.proxy = std::move(direct);
    }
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
        for (;;) {
            http::BodyRead got = co_await transfer->read(std::nullopt);
            for (const auto& piece : got.pieces) response.body += piece;
            if (got.cancelled) {
                response.body_failure = "request abandoned";
                break;
            }
            if (got.end) break;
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
    Destination destination = check_token_destination(request.url);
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
