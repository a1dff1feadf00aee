// The local program's HTTP answer as the tunnel relays it: a request
// started by the relay's "req_start" is sent to a local peer on 127.0.0.1
// that answers with the input's bytes and closes, and the relay task turns
// the answer into res_start, res_chunk and res_end (or res_error) events.
// Input: a first byte (bit 0: a HEAD request), then the answer's bytes. The
// request always ends, with at most one res_start first, chunks numbered
// from 0 that decode as base64 and hold no more than was sent, a last event
// that ends it, events any JSON writer takes, header names in lower case
// and none of them hop-by-hop, no body for HEAD, 1xx, 204 and 304, and a
// log line counting the bytes relayed.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <vector>
#include <string>

#include "core/base64.h"
#include "core/json.h"
#include "core/utf8_check.h"
#include "fuzz/fuzz.h"
#include "tunnel/channel.h"
#include "tunnel/forwarding.h"
#include "tunnel/relay.h"

using namespace zolvet;
using namespace zolvet::tunnel;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The local program: every connection reads a request head and answers it
// with the current input (the relay's first connection only probes).
struct LocalPeer {
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::string answer;
    std::shared_ptr<RelayOutgoing> outgoing = std::make_shared<RelayOutgoing>();
    std::shared_ptr<RelayShared> shared;
    std::vector<LogLine> lines;
    int serving = 0;  // connections not yet closed
    std::vector<tcp::socket*> open;  // those being served, for the close after each input

    LocalPeer() {
        RelayTimings timings;
        timings.connect = std::chrono::milliseconds(5'000);
        timings.response_head = std::chrono::milliseconds(5'000);
        shared = std::make_shared<RelayShared>(io, acceptor.local_endpoint().port(), outgoing,
                                               [this](const LogLine& line) { lines.push_back(line); }, timings);
        asio::co_spawn(io, accept_loop(), asio::detached);
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            asio::co_spawn(io, serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        ++serving;
        open.push_back(&socket);
        co_await answer_one(socket);
        std::erase(open, &socket);
        --serving;
    }

    // The relay may keep a connection for its next request: once a request
    // has ended, the peer closes every connection itself, so the next input
    // also meets a kept connection that turned out closed.
    void close_all() {
        for (tcp::socket* socket : open) {
            boost::system::error_code ec;
            socket->close(ec);
        }
    }

    asio::awaitable<void> answer_one(tcp::socket& socket) {
        boost::system::error_code ec;
        std::string request;
        co_await asio::async_read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n",
                                        asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;  // the probe
        const std::string bytes = answer;
        co_await asio::async_write(socket, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
        socket.shutdown(tcp::socket::shutdown_send, ec);
        // Until the relay lets go or the request ended (a close before then
        // could reset the answer).
        char sink[4096];
        while (!ec) co_await socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    }
};

LocalPeer& peer() {
    static LocalPeer* instance = new LocalPeer();  // lives for the run: tasks may still hold it
    return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static std::uint64_t counter = 0;
    LocalPeer& local = peer();
    local.answer.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    local.lines.clear();
    const bool head = (data[0] & 1) != 0;
    const std::string rid = "r" + std::to_string(++counter);
    Json start = {{"rid", rid}, {"method", head ? "HEAD" : "GET"}, {"path", "/items"}, {"query", "page=2"},
                  {"headers", Json::array({Json::array({"accept", "*/*"})})}};
    local.shared->dispatch_relay_event("req_start", start);

    bool started = false, ended = false, whole = false;
    std::uint64_t next_seq = 0, relayed = 0;
    std::optional<std::uint64_t> declared;
    int status = 0;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (!ended || local.lines.empty()) {
        FUZZ_CHECK(std::chrono::steady_clock::now() < limit);
        local.io.run_one_for(std::chrono::milliseconds(100));
        while (auto item = local.outgoing->pop()) {
            const std::string& event = item->event;
            // A response's part, start and end come with their payloads already written as text.
            const Json payload = !item->payload_text.empty()      ? Json::parse(item->payload_text.view())
                                 : !item->payload_written.empty() ? Json::parse(item->payload_written)
                                                                  : item->payload;
            FUZZ_CHECK(!ended);
            FUZZ_CHECK(payload.contains("rid") && payload.at("rid") == rid);
            // Every framing throws on text no writer takes, and frames a payload alike: a part is
            // sent as the head, its text where it lies, and the closing bracket.
            const std::string frame = channel_frame(std::string("3"), 7, "tunnel:t", event, payload);
            if (!item->payload_written.empty()) {
                FUZZ_CHECK(to_compact(payload) == item->payload_written);
                FUZZ_CHECK(channel_frame_text(std::string("3"), 7, "tunnel:t", event, item->payload_written) == frame);
            }
            if (!item->payload_text.empty()) {
                const std::string_view text = item->payload_text.view();
                FUZZ_CHECK(channel_frame_text(std::string("3"), 7, "tunnel:t", event, text) == frame);
                FUZZ_CHECK(channel_frame_head(std::string("3"), 7, "tunnel:t", event) + std::string(text) + "]" ==
                           frame);
            }
            if (event == "res_start") {
                FUZZ_CHECK(!started);
                started = true;
                status = payload.at("status").get<int>();
                for (const Json& pair : payload.at("headers")) {
                    const std::string& name = pair.at(0).get_ref<const std::string&>();
                    FUZZ_CHECK(!is_hop_by_hop(name));
                    FUZZ_CHECK(name.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos);
                    FUZZ_CHECK(is_valid_utf8(pair.at(1).get_ref<const std::string&>()));
                    if (name == "content-length") {
                        const std::string& value = pair.at(1).get_ref<const std::string&>();
                        declared = value.find_first_not_of("0123456789") == std::string::npos && value.size() < 10
                                       ? std::optional<std::uint64_t>(std::stoull("0" + value))
                                       : std::nullopt;
                    }
                }
            } else if (event == "res_chunk") {
                FUZZ_CHECK(started);
                FUZZ_CHECK(payload.at("seq") == next_seq);
                auto bytes = decode_base64(payload.at("data_b64").get_ref<const std::string&>());
                FUZZ_CHECK(bytes && !bytes->empty());
                relayed += bytes->size();
                local.shared->dispatch_relay_event("ack", {{"rid", rid}, {"seq", next_seq}});
                ++next_seq;
            } else {
                FUZZ_CHECK(event == "res_end" || event == "res_error");
                FUZZ_CHECK(event == "res_error" || started);
                ended = true;
                whole = event == "res_end";
            }
        }
    }
    // Nothing of the input is left behind once its connections are closed.
    local.close_all();
    while (local.serving > 0) {
        FUZZ_CHECK(std::chrono::steady_clock::now() < limit);
        local.io.run_one_for(std::chrono::milliseconds(100));
    }
    FUZZ_CHECK(relayed <= size - 1);
    FUZZ_CHECK(local.lines.size() == 1 && local.lines[0].bytes == relayed);
    FUZZ_CHECK(local.shared->in_flight() == 0);
    // No body follows a HEAD request or a status that has none.
    if (head || status == 204 || status == 304 || (status >= 100 && status < 200)) FUZZ_CHECK(relayed == 0);
    // A whole answer of a declared length relays exactly that many bytes.
    if (declared && !head && status >= 200 && status != 204 && status != 304 && whole) {
        FUZZ_CHECK(relayed == *declared);
    }
    return 0;
}
