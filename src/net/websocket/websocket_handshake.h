// The WebSocket opening handshake over any stream layer, and how the
// server's answer is read for the interface (header names lower-cased,
// values repaired to UTF-8). Internal to open_connection.cpp; a template so
// the fuzz target can run it over an in-memory stream.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/utf8.h"
#include "net/http/reason_phrase.h"
#include "net/websocket/handshake_request.h"
#include "net/websocket/open_connection.h"
#include "net/websocket/options.h"

namespace zolvet::ws_client {

inline constexpr std::size_t kWriteBufferBytes = 131'072;

inline std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

template <class Fields>
HeaderList header_list(const Fields& fields) {
    HeaderList out;
    for (const auto& field : fields) {
        out.emplace_back(lower_ascii(field.name_string()), utf8_lossy(field.value()));
    }
    return out;
}

inline std::string status_text(unsigned code) {
    std::string_view phrase = http::reason_phrase(code);
    return fmt::format("{} {}", code, phrase == "Unknown" ? std::string_view("<unknown status code>") : phrase);
}

inline bool is_timeout(const boost::system::error_code& ec) {
    return ec == boost::beast::error::timeout || ec == boost::asio::error::timed_out;
}

// `Ws` is a websocket::stream whose lowest layer has expires_after and
// expires_never (beast::tcp_stream).
template <class Ws>
boost::asio::awaitable<WsOpened> websocket_handshake(Ws& ws, const HandshakeRequest& request,
                                                     const WsOptions& options) {
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    namespace websocket = boost::beast::websocket;
    ws.read_message_max(options.max_message_bytes());
    // The client bounds messages only; the layer it reads from checks each
    // frame's header (an in-memory layer of a test may not).
    if constexpr (requires { ws.next_layer().limit_frames(std::uint64_t{}); }) {
        ws.next_layer().limit_frames(options.max_frame_bytes());
    }
    ws.write_buffer_bytes(kWriteBufferBytes);
    ws.auto_fragment(false);
    WsOpened opened;
    ws.set_option(websocket::stream_base::decorator([&request, &opened](websocket::request_type& req) {
        for (const auto& [name, value] : request.user_fields) req.insert(name, value);
        opened.request_headers = header_list(req);
    }));
    websocket::response_type response;
    boost::system::error_code ec;
    beast::get_lowest_layer(ws).expires_after(options.handshake_limit());
    co_await ws.async_handshake(response, request.authority, request.target,
                                asio::redirect_error(asio::use_awaitable, ec));
    beast::get_lowest_layer(ws).expires_never();
    // The decorator refers to this frame's locals; the stream keeps no copy.
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
    if (ec == websocket::error::upgrade_declined) {
        throw Error("The server answered the handshake with " + status_text(response.result_int()));
    }
    if (is_timeout(ec)) throw Error("The handshake timed out");
    if (ec) throw Error("Handshake failed: " + ec.message());
    opened.response_headers = header_list(response);
    opened.status = response.result_int();
    co_return opened;
}

}  // namespace zolvet::ws_client
