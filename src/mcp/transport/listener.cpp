#include "mcp/transport/listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "core/ascii.h"
#include "core/error.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/socket_setup.h"

namespace zolvet::mcp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kLog = "app_lib::mcp::transport";
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// A connection that sends no next request within this is closed.
constexpr auto kIdleLimit = std::chrono::seconds(30);
// An agent writes its first request as soon as it connects; a connection
// that sends none within this only holds a descriptor.
constexpr auto kFirstRequestLimit = std::chrono::seconds(10);
// One head, body or answer that does not move within this ends the connection.
constexpr auto kTransferLimit = std::chrono::seconds(30);
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(50);
constexpr auto kRefusalDrainLimit = std::chrono::seconds(2);
constexpr std::size_t kRefusalDrainBytes = 2 * 1024 * 1024;
constexpr auto token = asio::as_tuple(asio::use_awaitable);

using Parser = bhttp::request_parser<bhttp::string_body>;

bool is_transient_accept_error(const boost::system::error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
           ec == asio::error::no_buffer_space || ec == asio::error::no_memory || ec == asio::error::interrupted ||
           ec == asio::error::try_again || ec == asio::error::connection_reset ||
           ec == boost::system::errc::too_many_files_open_in_system ||
           ec == boost::system::errc::protocol_error;
}

void close_stream(beast::tcp_stream& stream) {
    boost::system::error_code ignored;  // the peer may have gone already
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.socket().close(ignored);
}

class StreamWriter final : public RawConnectionWriter {
public:
    explicit StreamWriter(std::unique_ptr<beast::tcp_stream> stream) : stream_(std::move(stream)) {}
    ~StreamWriter() override { close_stream(*stream_); }

    asio::awaitable<bool> write_all(std::string bytes) override {
        if (failed_) co_return false;
        stream_->expires_after(kTransferLimit);
        auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(bytes), token);
        stream_->expires_never();
        if (ec) failed_ = true;
        co_return !ec;
    }

private:
    std::unique_ptr<beast::tcp_stream> stream_;
    bool failed_ = false;
};

// After an answer to a request whose body was left unread: what the client
// still sends is read and dropped for a moment, so that closing does not
// reset the connection before the client has read the answer.
asio::awaitable<void> drain_before_close(beast::tcp_stream& stream) {
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    std::array<char, 16 * 1024> sink;
    std::size_t drained = 0;
    stream.expires_after(kRefusalDrainLimit);
    while (drained < kRefusalDrainBytes) {
        auto [read_ec, got] = co_await stream.async_read_some(asio::buffer(sink), token);
        if (read_ec) break;
        drained += got;
    }
    stream.expires_never();
}

// Over the cap: 503 at once, the body unread.
asio::awaitable<void> refuse_over_cap(beast::tcp_stream& stream, unsigned version) {
    bhttp::response<bhttp::empty_body> response;
    response.version(version == 10 ? 10 : 11);
    response.result(bhttp::status::service_unavailable);
    response.keep_alive(false);
    response.prepare_payload();
    stream.expires_after(kTransferLimit);
    auto [ec, n] = co_await bhttp::async_write(stream, response, token);
    stream.expires_never();
    if (!ec) co_await drain_before_close(stream);
    close_stream(stream);
}

// Gives the request's place in flight back however the handler ends.
class InFlightPlace {
public:
    explicit InFlightPlace(InFlightCounter counter) : counter_(std::move(counter)) {}
    InFlightPlace(const InFlightPlace&) = delete;
    InFlightPlace& operator=(const InFlightPlace&) = delete;
    ~InFlightPlace() { counter_->fetch_sub(1); }

private:
    InFlightCounter counter_;
};

class Exchange final : public McpHttpExchange {
public:
    Exchange(std::unique_ptr<beast::tcp_stream>& stream, beast::flat_buffer& buffer, Parser& parser, McpHttpHead head,
             InFlightCounter in_flight)
        : stream_(stream), buffer_(buffer), parser_(parser), head_(std::move(head)), in_flight_(std::move(in_flight)) {
        if (parser_.is_done()) body_ = McpBodyRead{McpBodyRead::Outcome::Read, {}};
    }

    const McpHttpHead& head() const override { return head_; }

    asio::awaitable<bool> enter_in_flight() override {
        if (place_) co_return true;
        if (answered_ || !stream_) co_return false;
        std::uint32_t before = in_flight_->fetch_add(1);
        if (before >= kMaxRequestsInFlight) {
            in_flight_->fetch_sub(1);
            log::warn(kLog, "mcp: refusing a request over the in-flight cap");
            answered_ = true;
            write_failed_ = true;  // the refusal closes the connection
            co_await refuse_over_cap(*stream_, head_.version);
            co_return false;
        }
        place_.emplace(in_flight_);
        co_return true;
    }

    asio::awaitable<McpBodyRead> read_body(std::size_t limit) override {
        if (body_) co_return *body_;
        auto declared = parser_.content_length();
        if (declared && *declared > limit) {
            body_ = McpBodyRead{McpBodyRead::Outcome::TooLarge, {}};
            co_return *body_;
        }
        if (head_.expects_continue && head_.version >= 11) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            stream_->expires_after(kTransferLimit);
            auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(kContinue), token);
            stream_->expires_never();
            if (ec) {
                body_ = McpBodyRead{McpBodyRead::Outcome::Failed, {}};
                co_return *body_;
            }
        }
        if (declared) {
            body_ = co_await read_declared_body(static_cast<std::size_t>(*declared));
            co_return *body_;
        }
        // A chunked body goes through the parser, which holds it to the limit.
        parser_.body_limit(limit);
        stream_->expires_after(kTransferLimit);
        auto [ec, n] = co_await bhttp::async_read(*stream_, buffer_, parser_, token);
        stream_->expires_never();
        if (ec == bhttp::error::body_limit) {
            body_ = McpBodyRead{McpBodyRead::Outcome::TooLarge, {}};
        } else if (ec) {
            body_ = McpBodyRead{McpBodyRead::Outcome::Failed, {}};
        } else {
            body_ = McpBodyRead{McpBodyRead::Outcome::Read, std::move(parser_.get().body())};
            complete_ = true;
        }
        co_return *body_;
    }

    asio::awaitable<void> respond(McpHttpAnswer answer) override {
        if (answered_ || !stream_) co_return;
        answered_ = true;
        bhttp::response<bhttp::string_body> response;
        response.version(head_.version == 10 ? 10 : 11);
        response.result(answer.status);
        for (auto& [name, value] : answer.headers) response.insert(name, value);
        response.body() = std::move(answer.body);
        response.keep_alive(reusable());
        response.prepare_payload();
        stream_->expires_after(kTransferLimit);
        auto [ec, n] = co_await bhttp::async_write(*stream_, response, token);
        stream_->expires_never();
        if (ec) write_failed_ = true;
        // A request refused before its body was read (by its head or token).
        if (!ec && !body_ && !parser_.is_done()) co_await drain_before_close(*stream_);
    }

    std::unique_ptr<RawConnectionWriter> take_raw_writer() override {
        if (!stream_ || answered_) return nullptr;
        answered_ = true;
        return std::make_unique<StreamWriter>(std::move(stream_));
    }

    bool answered() const { return answered_; }
    bool taken_over() const { return !stream_; }
    // The connection may carry the next request: the body was read in full
    // and the client did not ask to close.
    bool reusable() const { return head_.keep_alive && (complete_ || (body_ && parser_.is_done())) && !write_failed_; }

private:
    // A body of a declared length (within the limit) goes into room of its
    // size: the bytes that came with the head, then the rest straight from
    // the socket, each read asking for all that is still missing. The
    // parser, which would pass it through the connection's small buffer a
    // few hundred bytes a read, never sees it; the buffer keeps only what
    // follows the body.
    asio::awaitable<McpBodyRead> read_declared_body(std::size_t length) {
        std::string body(length, '\0');
        const std::size_t buffered = std::min(length, buffer_.size());
        asio::buffer_copy(asio::buffer(body), buffer_.data(), buffered);
        buffer_.consume(buffered);
        if (buffered < length) {
            const std::size_t missing = length - buffered;
            auto all_that_is_missing = [missing](const boost::system::error_code& ec, std::size_t got) {
                return ec ? std::size_t{0} : missing - got;
            };
            stream_->expires_after(kTransferLimit);
            auto [ec, n] = co_await asio::async_read(*stream_, asio::buffer(body.data() + buffered, missing),
                                                     all_that_is_missing, token);
            stream_->expires_never();
            if (ec) co_return McpBodyRead{McpBodyRead::Outcome::Failed, {}};
        }
        complete_ = true;
        co_return McpBodyRead{McpBodyRead::Outcome::Read, std::move(body)};
    }

    std::unique_ptr<beast::tcp_stream>& stream_;
    beast::flat_buffer& buffer_;
    Parser& parser_;
    McpHttpHead head_;
    InFlightCounter in_flight_;
    std::optional<InFlightPlace> place_;  // held from enter_in_flight() to the end of the exchange
    std::optional<McpBodyRead> body_;
    bool complete_ = false;
    bool answered_ = false;
    bool write_failed_ = false;
};

McpHttpHead head_of(const Parser& parser) {
    const auto& message = parser.get();
    McpHttpHead head;
    head.method = std::string(message.method_string());
    head.target = std::string(message.target());
    head.headers.reserve(8);
    for (const auto& field : message) {
        head.headers.emplace_back(ascii_lower(field.name_string()), std::string(field.value()));
    }
    head.version = message.version();
    head.keep_alive = message.keep_alive();
    auto expect = message[bhttp::field::expect];
    head.expects_continue = ascii_iequals(expect, "100-continue");
    if (auto declared = parser.content_length()) head.content_length = *declared;
    return head;
}

}  // namespace

namespace {

// The stream of a connection while it waits for a head, for the table's
// close: both belong to the connection's strand.
struct IdleStream {
    beast::tcp_stream* stream = nullptr;
};

asio::awaitable<void> serve_connection(tcp::socket socket, AcceptLoop loop) {
    auto executor = socket.get_executor();
    auto stream = std::make_unique<beast::tcp_stream>(std::move(socket));
    auto idle = std::make_shared<IdleStream>();
    // A newer connection over the bound, or the run's stop, closes this one
    // while it waits for a head: on its strand, where the wait is.
    std::optional<SessionTable::Place> place =
        loop.connections->enter([executor, weak = std::weak_ptr<IdleStream>(idle)] {
            asio::post(executor, [weak] {
                if (auto held = weak.lock(); held && held->stream) held->stream->cancel();
            });
        });
    if (!place) {
        log::warn(kLog, "mcp: refusing a connection: {} are open and none is idle", kMaxOpenConnections);
        close_stream(*stream);
        co_return;
    }
    beast::flat_buffer buffer;
    bool first = true;
    for (;;) {
        Parser parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(boost::none);  // read_body sets the limit; the head alone is read here
        if (!place->set_idle() || loop.stop->load()) break;
        idle->stream = stream.get();
        stream->expires_after(first ? kFirstRequestLimit : kIdleLimit);
        auto [ec, n] = co_await bhttp::async_read_header(*stream, buffer, parser, token);
        stream->expires_never();
        idle->stream = nullptr;
        if (!place->set_busy()) break;  // closed while it waited
        if (ec) break;  // closed, idle or unreadable: nothing to answer
        first = false;

        // The handler takes a place in flight once it has judged the head.
        Exchange exchange(stream, buffer, parser, head_of(parser), loop.in_flight);
        try {
            co_await loop.handler(exchange, loop.contexts, loop.stop);
        } catch (const std::exception& e) {
            log::warn(kLog, "mcp: request handler failed: {}", e.what());
        }
        if (exchange.taken_over()) co_return;
        if (!exchange.answered()) {
            McpHttpAnswer failed{500, {}, {}};
            co_await exchange.respond(std::move(failed));
        }
        if (!exchange.reusable() || loop.stop->load()) break;
    }
    if (stream) close_stream(*stream);
}

}  // namespace

McpListener::McpListener(asio::io_context& io) : strand_(asio::make_strand(io)), acceptor_(strand_) {}

void McpListener::close() {
    asio::post(strand_, [self = shared_from_this()] {
        boost::system::error_code ignored;  // already closed is fine
        self->acceptor_.close(ignored);
    });
}

std::shared_ptr<McpListener> bind_mcp_listener(asio::io_context& io, std::uint16_t port) {
    auto listener = std::make_shared<McpListener>(io);
    boost::system::error_code ec;
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    auto& acceptor = listener->acceptor_;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) listener->port_ = acceptor.local_endpoint(ec).port();
    if (ec) {
        throw Error(fmt::format("MCP port {} is unavailable (another process may be holding it): {}", port,
                                ec.message()));
    }
    return listener;
}

asio::awaitable<void> run_mcp_accept_loop(Runtime& runtime, AcceptLoop loop) {
    auto& acceptor = loop.listener->acceptor();
    while (!loop.stop->load()) {
        auto home = asio::make_strand(runtime.io());
        auto [ec, socket] = co_await acceptor.async_accept(home, token);
        if (loop.stop->load() || ec == asio::error::operation_aborted || !acceptor.is_open()) break;
        if (ec) {
            if (!is_transient_accept_error(ec)) {
                log::warn(kLog, "mcp: the listener failed: {}", ec.message());
                break;
            }
            asio::steady_timer pause(co_await asio::this_coro::executor, kAcceptRetryDelay);
            co_await pause.async_wait(token);
            continue;
        }
        set_up_exchange_socket(socket);
        runtime.spawn_coroutine_on(socket.get_executor(), serve_connection(std::move(socket), loop));
    }
    log::info(kLog, "mcp: accept loop stopped");
    boost::system::error_code ignored;  // releasing the port
    acceptor.close(ignored);
    // Kept-alive clients must not send their next request to a run that has
    // stopped: their idle connections close, and the next request opens a
    // connection to whatever runs then. Busy ones close after their answer.
    loop.connections->close_idle();
}

void spawn_mcp_accept_loop(Runtime& runtime, AcceptLoop loop, std::shared_ptr<OneShot<bool>> ended) {
    auto strand = loop.listener->strand();
    runtime.spawn_coroutine_on(
        strand, [](Runtime& rt, AcceptLoop parts, std::shared_ptr<OneShot<bool>> done) -> asio::awaitable<void> {
            struct Ended {
                std::shared_ptr<OneShot<bool>> done;
                ~Ended() { done->deliver(true); }
            } ended{done};
            co_await run_mcp_accept_loop(rt, std::move(parts));
        }(runtime, std::move(loop), std::move(ended)));
}

}  // namespace zolvet::mcp
