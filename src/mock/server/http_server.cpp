#include "mock/server/http_server.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "core/log.h"
#include "core/session_table.h"
#include "core/socket_setup.h"
#include "mock/schema/unicode_case.h"
#include "mock/server/http_request_reader.h"

namespace zolvet::mock_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using schema_mock::equals_ignoring_ascii_case;

namespace {

constexpr int kNetworkThreads = 3;
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(50);
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(50);
// Open connections: a newcomer past this closes the one idle the longest,
// and with none idle is answered 503.
constexpr std::size_t kMaxConnections = 256;
// A connection that sends no next request within this is closed.
constexpr auto kIdleLimit = std::chrono::seconds(60);
// A request's body, or an answer, that does not move within this ends the connection.
constexpr auto kTransferLimit = std::chrono::seconds(30);

bool is_token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}


}  // namespace

std::string method_name(const bhttp::request_parser<DiscardBody>::value_type& request) {
    switch (request.method()) {
    case bhttp::verb::get:
    case bhttp::verb::head:
    case bhttp::verb::post:
    case bhttp::verb::put:
    case bhttp::verb::delete_:
    case bhttp::verb::connect:
    case bhttp::verb::options:
    case bhttp::verb::trace:
    case bhttp::verb::patch: return std::string(bhttp::to_string(request.method()));
    default: return schema_mock::to_upper_full(request.method_string());
    }
}

namespace {

bool is_transient_accept_error(const beast::error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
           ec == asio::error::no_buffer_space || ec == asio::error::no_memory || ec == asio::error::interrupted ||
           ec == asio::error::try_again || ec == asio::error::connection_reset ||
           ec == boost::system::errc::too_many_files_open_in_system ||
           ec == boost::system::errc::protocol_error;
}

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kOverCap =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

}  // namespace

bool is_valid_header(std::string_view name, std::string_view value) {
    if (name.empty()) return false;
    for (char c : name) {
        if (!is_token_char(static_cast<unsigned char>(c))) return false;
    }
    for (char ch : value) {
        auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80 || c == 0x7F || (c < 0x20 && c != '\t')) return false;
    }
    return true;
}

bool HttpResponse::add_header(std::string_view name, std::string_view value) {
    if (!is_valid_header(name, value)) return false;
    if (equals_ignoring_ascii_case(name, "Content-Length") || equals_ignoring_ascii_case(name, "Transfer-Encoding") ||
        equals_ignoring_ascii_case(name, "Connection")) {
        return false;
    }
    headers.push_back({std::string(name), std::string(value)});
    return true;
}

std::string serialize_response(const HttpResponse& response, bool head, bool keep_alive, unsigned version) {
    auto known = bhttp::int_to_status(response.status);
    std::string_view reason = known == bhttp::status::unknown ? std::string_view("Unknown")
                                                              : std::string_view(bhttp::obsolete_reason(known));
    // 1xx, 204 and 304 answers carry no body and no length.
    bool bodyless_status = response.status < 200 || response.status == 204 || response.status == 304;
    std::string out;
    out.reserve(256 + response.body.size());
    fmt::format_to(std::back_inserter(out), "HTTP/1.{} {} {}\r\n", version == 10 ? 0 : 1, response.status, reason);
    for (const HttpHeader& h : response.headers) {
        out.append(h.name).append(": ").append(h.value).append("\r\n");
    }
    if (!bodyless_status) fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", response.body.size());
    if (version == 10 && keep_alive) out.append("Connection: keep-alive\r\n");
    if (version != 10 && !keep_alive) out.append("Connection: close\r\n");
    out.append("\r\n");
    if (!head && !bodyless_status) out.append(response.body);
    return out;
}

void StopSignal::send() {
    sent_.store(true);
    // The waker runs under the lock, so set_waker() cannot detach it (and
    // the server it wakes cannot go away) while it runs.
    std::lock_guard<std::mutex> lock(mu_);
    if (waker_) waker_();
}

bool StopSignal::received() const { return sent_.load(); }

void StopSignal::set_waker(std::function<void()> waker) {
    std::lock_guard<std::mutex> lock(mu_);
    waker_ = std::move(waker);
}

struct HttpServer::Impl {
    asio::io_context io{kNetworkThreads};
    tcp::acceptor acceptor{io};
    asio::steady_timer accept_retry{io};
    std::shared_ptr<SessionTable> connections = std::make_shared<SessionTable>(kMaxConnections);
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::thread> threads;
    std::uint16_t port = 0;

    std::mutex mu;  // guards queue, failed and waiting
    std::condition_variable ready;
    std::deque<IncomingRequest> queue;
    bool failed = false;
    bool waiting = false;
    std::atomic<bool> has_requests{false};  // queue is not empty; read without the lock while spinning

    std::deque<IncomingRequest> taken;  // handler thread only: requests taken in one batch

    void accept();
    void enqueue(IncomingRequest request) {
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(mu);
            queue.push_back(std::move(request));
            has_requests.store(true, std::memory_order_release);
            wake = waiting;
        }
        if (wake) ready.notify_one();
    }
    void fail() {
        {
            std::lock_guard<std::mutex> lock(mu);
            failed = true;
        }
        ready.notify_all();
    }
};

namespace detail {

// One client connection; lives on its own strand of the server's io_context.
// Reads a request, hands it to the handler thread, writes the answer it gets
// back, then reads the next.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, HttpServer::Impl& server) : socket_(std::move(socket)), server_(server) {}

    // Takes a place among the open connections and reads the first request;
    // with every place busy the newcomer is answered 503.
    void start() {
        std::weak_ptr<Connection> weak = weak_from_this();
        auto executor = socket_.get_executor();
        place_ = server_.connections->enter([weak, executor] {
            asio::post(executor, [weak] {
                if (auto self = weak.lock()) self->socket_.cancel();
            });
        });
        if (!place_) {
            log::warn("zolvet::mock_server", "mock server: refusing a connection: {} are open and none is idle",
                      kMaxConnections);
            write(std::string(kOverCap), false);
            return;
        }
        read_next();
    }

    void read_next() {
        parser_.emplace();
        parser_->body_limit(boost::none);
        parser_->header_limit(kHeaderLimit);
        // Idle until a head arrives: a newer connection over the cap may close it.
        if (!place_->set_idle()) {
            close();
            return;
        }
        socket_.expires_after(kIdleLimit);
        bhttp::async_read_header(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec,
                                                                                         std::size_t) {
            self->socket_.expires_never();
            if (!self->place_->set_busy()) {
                self->close();  // closed for a newer connection while it waited
                return;
            }
            self->on_header(ec);
        });
    }

    // Any thread: the answer goes out on the connection's strand.
    void send(std::string bytes, bool keep_alive) {
        asio::post(socket_.get_executor(), [self = shared_from_this(), bytes = std::move(bytes), keep_alive]() mutable {
            self->write(std::move(bytes), keep_alive);
        });
    }

private:
    void on_header(beast::error_code ec) {
        // A request whose last transfer coding is not "chunked" has no length
        // we could trust (RFC 9112, section 6.3): reading it as body-less would
        // run its body as the next request.
        if (!ec && parser_->get().count(bhttp::field::transfer_encoding) != 0 && !parser_->chunked()) {
            write(std::string(kBadRequest), false);
            return;
        }
        if (ec || parser_->is_done()) {
            on_read(ec);
            return;
        }
        auto read_body = [self = shared_from_this()] {
            self->socket_.expires_after(kTransferLimit);
            bhttp::async_read(self->socket_, self->buffer_, *self->parser_, [self](beast::error_code body_ec, std::size_t) {
                self->socket_.expires_never();
                self->on_read(body_ec);
            });
        };
        // A client that asks before sending its body gets the go-ahead;
        // otherwise it would wait for its own timeout first.
        auto expect = parser_->get()[bhttp::field::expect];
        if (parser_->get().version() >= 11 && equals_ignoring_ascii_case(expect, "100-continue")) {
            asio::async_write(socket_, asio::buffer(kContinue),
                              [self = shared_from_this(), read_body](beast::error_code write_ec, std::size_t) {
                                  if (write_ec) {
                                      self->close();
                                      return;
                                  }
                                  read_body();
                              });
            return;
        }
        read_body();
    }

    void on_read(beast::error_code ec) {
        if (ec) {
            if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
                ec == asio::error::connection_reset || ec == bhttp::error::partial_message ||
                ec == beast::error::timeout) {
                close();
            } else {
                write(std::string(kBadRequest), false);  // a request we cannot parse
            }
            return;
        }
        auto& message = parser_->get();
        IncomingRequest request;
        request.method = method_name(message);
        request.target = std::string(message.target());
        request.headers.reserve(8);
        for (const auto& field : message) {
            request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
        }
        request.head = message.method() == bhttp::verb::head;
        request.keep_alive = message.keep_alive();
        request.version = message.version();
        request.connection = shared_from_this();
        parser_.reset();
        server_.enqueue(std::move(request));
    }

    void write(std::string bytes, bool keep_alive) {
        out_ = std::move(bytes);
        socket_.expires_after(kTransferLimit);
        asio::async_write(socket_, asio::buffer(out_),
                          [self = shared_from_this(), keep_alive](beast::error_code ec, std::size_t) {
                              self->socket_.expires_never();
                              if (ec || !keep_alive) {
                                  self->close();
                                  return;
                              }
                              self->read_next();
                          });
    }

    void close() {
        beast::error_code ignored;  // the peer may be gone already
        socket_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        socket_.socket().close(ignored);
    }

    beast::tcp_stream socket_;
    std::optional<SessionTable::Place> place_;  // none: refused over the cap
    HttpServer::Impl& server_;  // outlives every connection: they die with its io_context
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<DiscardBody>> parser_;
    std::string out_;
};

}  // namespace detail

void HttpServer::Impl::accept() {
    acceptor.async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
        if (!ec) {
            set_up_exchange_socket(socket);
            std::make_shared<detail::Connection>(std::move(socket), *this)->start();
            accept();
            return;
        }
        if (ec == asio::error::operation_aborted) return;
        if (is_transient_accept_error(ec)) {
            // Out of descriptors or a connection gone before it was taken:
            // try again shortly instead of spinning.
            accept_retry.expires_after(kAcceptRetryDelay);
            accept_retry.async_wait([this](beast::error_code wait_ec) {
                if (!wait_ec) accept();
            });
            return;
        }
        fail();
    });
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<HttpServer> HttpServer::listen(std::uint16_t port, std::string& reason) {
    auto impl = std::make_unique<Impl>();
    beast::error_code ec;
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    impl->acceptor.open(endpoint.protocol(), ec);
    if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(endpoint, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) impl->port = impl->acceptor.local_endpoint(ec).port();
    if (ec) {
        reason = ec.message();
        return nullptr;
    }
    impl->work.emplace(impl->io.get_executor());
    impl->accept();
    try {
        for (int i = 0; i < kNetworkThreads; ++i) impl->threads.emplace_back([io = &impl->io] { io->run(); });
    } catch (const std::system_error& e) {
        // No thread to spare: undo what started and report it like a failed bind.
        impl->work.reset();
        impl->io.stop();
        for (auto& t : impl->threads) t.join();
        reason = e.what();
        return nullptr;
    }
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::~HttpServer() {
    impl_->work.reset();
    impl_->io.stop();
    for (auto& t : impl_->threads) t.join();
    beast::error_code ignored;  // closing at teardown; nothing to report to
    impl_->acceptor.close(ignored);
    // Requests still waiting hold their connections; drop them while the
    // io_context lives, which then destroys the connections it still holds.
    impl_->queue.clear();
    impl_->taken.clear();
}

std::uint16_t HttpServer::port() const { return impl_->port; }

HttpServer::Outcome HttpServer::receive(std::chrono::milliseconds wait, const StopSignal& stop, IncomingRequest& out) {
    Impl& s = *impl_;
    if (s.taken.empty()) {
        // Under load the next request is usually microseconds away: look for
        // it briefly before sleeping, which saves a wake-up per request.
        auto spin_until = std::chrono::steady_clock::now() + kSpinBeforeSleep;
        for (int i = 1; !s.has_requests.load(std::memory_order_acquire); ++i) {
            if (i % 64 == 0 && std::chrono::steady_clock::now() >= spin_until) break;
        }
        std::unique_lock<std::mutex> lock(s.mu);
        if (s.queue.empty() && !s.failed && !stop.received()) {
            s.waiting = true;
            s.ready.wait_for(lock, wait, [&] { return !s.queue.empty() || s.failed || stop.received(); });
            s.waiting = false;
        }
        if (s.failed) return Outcome::Failure;
        if (s.queue.empty()) return Outcome::Nothing;
        s.taken.swap(s.queue);
        s.has_requests.store(false, std::memory_order_relaxed);
    }
    out = std::move(s.taken.front());
    s.taken.pop_front();
    return Outcome::Request;
}

void HttpServer::respond(IncomingRequest& request, const HttpResponse& response) {
    if (!request.connection) return;
    request.connection->send(serialize_response(response, request.head, request.keep_alive, request.version),
                             request.keep_alive);
    request.connection.reset();
}

void HttpServer::wake() {
    { std::lock_guard<std::mutex> lock(impl_->mu); }
    impl_->ready.notify_all();
}

void HttpServer::fail_for_test() { impl_->fail(); }

}  // namespace zolvet::mock_server
