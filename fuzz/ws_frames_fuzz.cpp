// What a WebSocket server sends our client: the handshake answer, then
// frames of any kind (fragmented, masked, control frames, close frames with
// any reason, text that is not UTF-8, lengths that lie). The handshake opens
// with lower-case header names and UTF-8 values or fails with one of our
// texts; each message becomes an event payload that writes as JSON (text as
// it came, binary as Base64 that decodes back), and a close reason is UTF-8.
// Input: two bytes giving the length of the handshake answer, the answer
// ("{accept}" stands for the Sec-WebSocket-Accept value the request asks
// for), then the frames. A frame over the frame limit ends the reading at
// its header.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>

#include "core/base64.h"
#include "core/json.h"
#include "core/utf8_check.h"
#include "fuzz/fuzz.h"
#include "net/websocket/websocket_handshake.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ws = zolvet::ws_client;

namespace {

// An in-memory connection with the time-limit calls of beast::tcp_stream,
// which the handshake makes; time plays no part here. Its reads pass the
// frame limit's scan, as the client's sockets do.
class MemoryLayer : public ws::FrameLimitedReads<beast::test::stream> {
public:
    using ws::FrameLimitedReads<beast::test::stream>::FrameLimitedReads;
    void expires_after(std::chrono::steady_clock::duration) {}
    void expires_never() {}
};

// Closing goes through the in-memory stream's own teardown.
template <class Handler>
void async_teardown(beast::role_type role, MemoryLayer& layer, Handler&& handler) {
    beast::test::async_teardown(role, static_cast<beast::test::stream&>(layer), std::forward<Handler>(handler));
}

std::string with_accept(std::string_view answer, std::string_view request) {
    constexpr std::string_view kKeyField = "Sec-WebSocket-Key: ";
    std::string key;
    if (std::size_t at = request.find(kKeyField); at != std::string_view::npos) {
        std::string_view rest = request.substr(at + kKeyField.size());
        key = rest.substr(0, rest.find("\r\n"));
    }
    websocket::detail::sec_ws_accept_type accept;
    websocket::detail::make_sec_ws_accept(accept, key);
    std::string out(answer);
    constexpr std::string_view kMark = "{accept}";
    for (std::size_t at = out.find(kMark); at != std::string::npos; at = out.find(kMark, at + accept.size())) {
        out.replace(at, kMark.size(), accept.data(), accept.size());
    }
    return out;
}

void check_headers(const ws::HeaderList& headers) {
    zolvet::Json json = zolvet::Json::array();
    for (const auto& [name, value] : headers) {
        FUZZ_CHECK(ws::lower_ascii(name) == name);
        FUZZ_CHECK(zolvet::is_valid_utf8(value));
        json.push_back({name, value});
    }
    (void)json.dump();
}

asio::awaitable<void> converse(websocket::stream<MemoryLayer>& client, const ws::WsOptions& options) {
    const ws::HandshakeRequest request = ws::ws_handshake_request("ws://peer.test:8080/chat?room=1", {});
    ws::WsOpened opened;
    try {
        opened = co_await ws::websocket_handshake(client, request, options);
    } catch (const zolvet::Error& e) {
        FUZZ_CHECK(zolvet::is_valid_utf8(e.text()));
        co_return;
    }
    FUZZ_CHECK(opened.status == 101);
    check_headers(opened.request_headers);
    check_headers(opened.response_headers);

    beast::flat_buffer buffer;
    for (;;) {
        boost::system::error_code ec;
        co_await client.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (ec == websocket::error::closed) {
                const websocket::close_reason& reason = client.reason();
                zolvet::Json payload = zolvet::Json::object();
                payload["code"] = static_cast<int>(reason.code);
                payload["reason"] = zolvet::utf8_lossy(std::string_view(reason.reason.data(), reason.reason.size()));
                (void)payload.dump();
            }
            co_return;
        }
        const std::string bytes = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        FUZZ_CHECK(bytes.size() <= options.max_message_bytes());
        zolvet::Json payload = zolvet::Json::object();
        if (client.got_text()) {
            payload["data"] = bytes;  // the event carries text frames as they came
        } else {
            const std::string encoded = zolvet::encode_base64(bytes);
            FUZZ_CHECK(zolvet::decode_base64(encoded) == bytes);
            payload["data"] = encoded;
        }
        (void)payload.dump();  // throws on text that is not UTF-8
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t length = std::min<std::size_t>(data[0] | (std::size_t{data[1]} << 8), size - 2);
    const std::string_view answer = zolvet::fuzz::as_text(data + 2, length);
    const std::string_view frames = zolvet::fuzz::as_text(data + 2 + length, size - 2 - length);

    asio::io_context io;
    websocket::stream<MemoryLayer> client(io);
    beast::test::stream server(io);
    client.next_layer().connect(server);
    ws::WsOptions options;
    options.max_message_size_mb = 1;
    asio::co_spawn(io, converse(client, options), asio::detached);
    io.poll();  // the request goes out; the client now waits for the answer
    const std::string reply = with_accept(answer, server.str()) + std::string(frames);
    boost::system::error_code ignored;
    asio::write(server, asio::buffer(reply), ignored);
    server.close();
    io.run();
    return 0;
}
