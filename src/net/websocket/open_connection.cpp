/*
 * Turns a URL, header fields and options into an opened WebSocket stream within one coroutine.
 * Control runs through the request check, name resolution and the TCP connect, then goes either
 * straight to websocket_handshake or through a TLS handshake first. Each layer takes the stream
 * below it by move, so the returned value ends up owning the whole stack. A failure at any step
 * leaves as an Error, and the locals that own the socket close it while unwinding.
 */
#include "net/websocket/open_connection.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fmt/format.h>

#include <algorithm>

#include "core/error.h"
#include "core/socket_setup.h"
#include "core/utf8.h"
#include "net/http/reason_phrase.h"
#include "net/websocket/handshake_request.h"
#include "net/websocket/websocket_handshake.h"

namespace zolvet::ws_client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using std::chrono::milliseconds;

constexpr milliseconds kMinimumConnectAttempt{500};

// Connects to the first address that answers within its share of the limit.
asio::awaitable<void> connect_tcp(beast::tcp_stream& stream, const tcp::resolver::results_type& addresses,
                                  const std::string& host, std::uint16_t port, milliseconds limit) {
    // An equal share for each address: 30 s over 4 addresses gives 7.5 s each. Over 100 addresses
    // the share would be 300 ms and is raised to 500 ms, so the attempts together can outlast the
    // limit. The max() keeps an empty list from dividing by zero.
    milliseconds per_attempt = limit / static_cast<long>(std::max<std::size_t>(addresses.size(), 1));
    if (per_attempt <= kMinimumConnectAttempt) per_attempt = kMinimumConnectAttempt;
    std::string last_error = "no address";
    for (const auto& entry : addresses) {
        boost::system::error_code ec;
        stream.expires_after(per_attempt);
        co_await stream.async_connect(entry.endpoint(), asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) {
            // The deadline would otherwise stay armed and cut off whatever uses the stream next.
            stream.expires_never();
            co_return;
        }
        last_error = is_timeout(ec) ? std::string("connection timed out") : ec.message();
        beast::error_code ignored;
        // A closed socket is opened afresh by the next async_connect, with the protocol of that
        // endpoint, so an IPv6 attempt can be followed by an IPv4 one.
        stream.socket().close(ignored);
    }
    throw Error(fmt::format("Could not connect to {}:{} \u2014 {}", host, port, last_error));
}

bool is_ip_literal(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

}  // namespace

namespace detail {
// Errors are dropped because the socket may already be disconnected or closed, which is the state
// wanted here.
void drop_socket(WsSocket& socket) {
    boost::system::error_code ignored;
    socket.socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket.socket().close(ignored);
}
}  // namespace detail

// The parameters are taken by value so that the coroutine frame holds them across every
// suspension; references could outlive the caller's objects.
asio::awaitable<WsOpened> ws_open_connection(std::string url, HeaderFields headers, WsOptions options) {
    const HandshakeRequest request = ws_handshake_request(url, headers);
    const bool tls = request.scheme == "wss";
    if (!request.host) throw Error("The URL has no host");
    const std::uint16_t port = request.port.value_or(tls ? 443 : 80);
    const milliseconds limit = options.handshake_limit();

    // "[::1]" becomes "::1", the form the resolver, the certificate check and is_ip_literal work
    // with. request.authority is left alone.
    std::string host = *request.host;
    // The brackets of an IPv6 literal.
    while (!host.empty() && host.front() == '[') host.erase(0, 1);
    while (!host.empty() && host.back() == ']') host.pop_back();

    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    boost::system::error_code ec;
    auto addresses =
        co_await resolver.async_resolve(host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw Error(fmt::format("Could not resolve {}: {}", host, ec.message()));
    if (addresses.empty()) throw Error("Could not resolve " + host);

    WsSocket stream(executor);
    co_await connect_tcp(stream, addresses, host, port, limit);
    set_up_exchange_socket(stream.socket());

    // Checked only after connecting, so an unsupported scheme on an unreachable host reports the
    // resolve or connect error instead. Until here such a scheme counts as non-TLS and defaults to
    // port 80.
    if (request.scheme != "ws" && !tls) throw Error("Handshake failed: URL error: URL scheme not supported");

    if (!tls) {
        auto ws = std::make_unique<PlainWs>(std::move(stream));
        WsOpened opened = co_await websocket_handshake(*ws, request, options);
        // Only the pointer moves; the stream keeps its heap address.
        opened.stream = std::move(ws);
        co_return opened;
    }

    WsOpened::Tls secure;
    try {
        secure.context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    } catch (const boost::system::system_error& e) {
        throw Error(std::string("TLS setup failed: ") + e.what());
    }
    asio::ssl::context& context = *secure.context;
    if (options.verifies_certificate()) {
        context.set_default_verify_paths(ec);
        if (ec) throw Error("TLS setup failed: " + ec.message());
        // verify_peer covers the certificate chain alone; the callback below adds the match
        // between the certificate and the host.
        context.set_verify_mode(asio::ssl::verify_peer);
        context.set_verify_callback(asio::ssl::host_name_verification(host));
    } else {
        context.set_verify_mode(asio::ssl::verify_none);
    }
    secure.ws = std::make_unique<TlsWs>(std::move(stream), context);
    auto& ssl_layer = secure.ws->next_layer();
    // Server Name Indication carries names only, never an address.
    if (!is_ip_literal(host) && !SSL_set_tlsext_host_name(ssl_layer.native_handle(), host.c_str())) {
        throw Error("TLS setup failed: could not set the server name");
    }
    // connect_tcp left the stream without a deadline, so the TLS handshake gets the full limit
    // anew, and websocket_handshake later sets its own.
    beast::get_lowest_layer(*secure.ws).expires_after(limit);
    co_await ssl_layer.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (is_timeout(ec)) throw Error("The handshake timed out");
    if (ec) throw Error("Handshake failed: " + ec.message());
    WsOpened opened = co_await websocket_handshake(*secure.ws, request, options);
    opened.stream = std::move(secure);
    co_return opened;
}

}  // namespace zolvet::ws_client
