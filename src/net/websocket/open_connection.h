// Opening a WebSocket connection: name resolution, TCP connect, TLS and the
// opening handshake, each bounded in time. Emits nothing and needs no
// application state, so the tunnel opens its relay connection with it too.
// Runs on the awaiting coroutine's executor (use a strand per connection);
// every socket it makes is bound to that executor.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "net/websocket/frame_limit.h"
#include "net/websocket/options.h"

namespace zolvet::ws_client {

// The TCP stream beneath a connection. Its own teardown (below) drops the
// connection at once: the WebSocket client otherwise waits for the peer to
// end TCP after a close or a protocol violation, and a hostile peer never does.
// Without TLS the WebSocket reads from it, and its reads check the frame
// limit; beneath TLS it carries the encrypted bytes and checks nothing.
class WsSocket : public FrameLimitedReads<boost::beast::tcp_stream> {
public:
    using FrameLimitedReads<boost::beast::tcp_stream>::FrameLimitedReads;
};

// The TLS stream over WsSocket, with the same teardown: no wait for the
// peer's TLS close either. Its reads (the decrypted bytes) check the limit.
class WsTlsSocket : public FrameLimitedReads<boost::beast::ssl_stream<WsSocket>> {
public:
    using FrameLimitedReads<boost::beast::ssl_stream<WsSocket>>::FrameLimitedReads;
};

using PlainWs = boost::beast::websocket::stream<WsSocket>;
using TlsWs = boost::beast::websocket::stream<WsTlsSocket>;

namespace detail {
void drop_socket(WsSocket& socket);
}  // namespace detail

// Found by argument-dependent lookup from the WebSocket client, and preferred
// to its own teardown of the base classes. Completes later, never inline.
template <class Stream, class Handler>
    requires std::is_same_v<Stream, WsSocket> || std::is_same_v<Stream, WsTlsSocket>
auto async_teardown(boost::beast::role_type, Stream& stream, Handler&& handler) {
    return boost::asio::async_compose<Handler, void(boost::system::error_code)>(
        [&stream, posted = false](auto& self, boost::system::error_code = {}) mutable {
            if (!posted) {
                posted = true;
                detail::drop_socket(boost::beast::get_lowest_layer(stream));
                boost::asio::post(stream.get_executor(), std::move(self));
                return;
            }
            self.complete({});
        },
        handler, stream);
}

template <class Stream>
    requires std::is_same_v<Stream, WsSocket> || std::is_same_v<Stream, WsTlsSocket>
void teardown(boost::beast::role_type, Stream& stream, boost::system::error_code& ec) {
    detail::drop_socket(boost::beast::get_lowest_layer(stream));
    ec = {};
}
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct WsOpened {
    // The TLS stream owns its context, so the stream can be moved around alone.
    struct Tls {
        std::unique_ptr<boost::asio::ssl::context> context;
        std::unique_ptr<TlsWs> ws;
    };
    std::variant<std::unique_ptr<PlainWs>, Tls> stream;
    HeaderList request_headers;   // as sent: lower-case names
    HeaderList response_headers;  // as received: lower-case names, values repaired to UTF-8
    unsigned status = 0;          // of the server's answer (101)
};

// Throws Error with the texts of ws_handshake_request, "The URL has no host",
// "Could not resolve <host>[: <text>]", "Could not connect to <host>:<port> — <text>",
// "TLS setup failed: ...", "The handshake timed out",
// "The server answered the handshake with <code> <reason>" or "Handshake failed: ...".
// The opened stream has no time limit left on it.
boost::asio::awaitable<WsOpened> ws_open_connection(std::string url, HeaderFields headers, WsOptions options);

}  // namespace zolvet::ws_client
