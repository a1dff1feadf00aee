// Opening a WebSocket connection: name resolution, TCP connect, TLS and the
// opening handshake, each bounded in time. Emits nothing and needs no
// application state, so the tunnel opens its relay connection with it too.
// Runs on the awaiting coroutine's executor (use a strand per connection);
// every socket it makes is bound to that executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ws_client/options.h"

namespace zolvet::ws_client {

using PlainWs = boost::beast::websocket::stream<boost::beast::tcp_stream>;
using TlsWs = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;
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
