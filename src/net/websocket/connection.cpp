#include "net/websocket/connection.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include "core/await_room.h"
#include "core/base64.h"
#include "core/error.h"
#include "core/log.h"
#include "core/utf8.h"
#include "lib/app.h"
#include "net/websocket/registry.h"

namespace zolvet::ws_client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

constexpr auto kCloseAnswerTime = std::chrono::seconds(3);
// A write that takes longer has stalled: the peer stopped reading.
constexpr auto kWriteTimeout = std::chrono::seconds(5);
constexpr auto kClosingHandshakeLimit = std::chrono::seconds(5);
constexpr std::string_view kNoCloseAnswer = "Closed from Zolvet (the server did not answer the close).";

// Every connection whose coroutine may still run, so the exit step can end
// them and wait for the last one.
struct LiveConnections {
    std::mutex mu;  // guards all
    std::condition_variable none_left;
    std::map<const Connection*, std::weak_ptr<Connection>> all;
};

LiveConnections& live_connections() {
    static LiveConnections live;
    return live;
}

std::string describe(const boost::system::error_code& ec) {
    if (ec == asio::error::eof || ec == beast::error::timeout) {
        return "Connection reset without closing handshake (" + ec.message() + ")";
    }
    return ec.message();
}

template <class Ws>
Ws& websocket_of(std::unique_ptr<Ws>& ws) {
    return *ws;
}
TlsWs& websocket_of(WsOpened::Tls& tls) { return *tls.ws; }

}  // namespace

// The coroutines of an open connection. Each holds the connection alive and
// runs on its strand; whichever first learns how the connection ends calls
// finish(), and the others then stop at their next step.
class Connection::Driver {
public:
    template <class Ws>
    static asio::awaitable<void> carry(std::shared_ptr<Connection> self, Ws& ws) {
        // Bounds the closing handshake's wait for the server to end the TCP
        // connection; our own close is answered or given up after 3 s first.
        websocket::stream_base::timeout limits{};
        limits.handshake_timeout = kClosingHandshakeLimit;
        limits.idle_timeout = websocket::stream_base::none();
        limits.keep_alive_pings = false;
        ws.set_option(limits);
        // A server's close frame ends the connection for the interface at
        // once; Beast then answers it and waits for the server to hang up,
        // which is no part of what the user waits for.
        Connection* connection = self.get();  // the callback runs only inside our reads, which hold self
        ws.control_callback([connection, &ws](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::close) connection->on_server_close(ws.reason());
        });
        asio::co_spawn(self->strand_, carry_out_commands(self, ws), asio::detached);
        co_await read_messages(self, ws);
    }

    template <class Ws>
    static asio::awaitable<void> read_messages(std::shared_ptr<Connection> self, Ws& ws) {
        beast::flat_buffer buffer;
        const std::string message_event = "ws-message-" + self->id_;
        for (;;) {
            boost::system::error_code ec;
            co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
            if (self->ended_) {
                self->close_socket();
                self->linger_timer_.cancel();
                co_return;
            }
            if (!ec) {
                Json payload = Json::object();
                if (ws.got_text()) {
                    payload["data"] = beast::buffers_to_string(buffer.data());
                    payload["binary"] = false;
                } else {
                    // Encoded from the read buffer itself: a binary message is
                    // not copied once more on its way to Base64.
                    const auto bytes = buffer.cdata();
                    payload["data"] =
                        encode_base64(std::string_view(static_cast<const char*>(bytes.data()), bytes.size()));
                    payload["binary"] = true;
                }
                buffer.consume(buffer.size());
                self->app_.emit(message_event, payload);
                // The server sets the pace: while the interface's reader is
                // behind, nothing more is read, so the server's writes wait.
                if (!self->app_.emitter().has_room()) co_await await_room(self->app_.emitter());
                continue;
            }
            if (ec == websocket::error::closed) {
                const websocket::close_reason& reason = ws.reason();
                int code = reason.code;
                if (reason.code == websocket::close_code::none) code = self->close_sent_ ? 1000 : 1005;
                self->finish(code, utf8_lossy(std::string_view(reason.reason.data(), reason.reason.size())));
            } else if (ec == asio::error::operation_aborted && self->close_sent_) {
                // Our close is under way; its coroutine reports the end.
            } else if (ec == websocket::error::message_too_big) {
                self->finish(1009, ec.message());
            } else {
                self->finish(1006, describe(ec));
            }
            co_return;
        }
    }

    template <class Ws>
    static asio::awaitable<void> carry_out_commands(std::shared_ptr<Connection> self, Ws& ws) {
        while (!self->ended_) {
            if (self->queue_.empty()) {
                boost::system::error_code ignored;
                co_await self->wake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
                continue;
            }
            WsCommand command = std::move(self->queue_.front());
            self->queue_.pop_front();
            if (command.kind == WsCommand::Kind::Close) {
                begin_close(self, ws);
                continue;
            }
            if (self->close_sent_) {
                // No data may follow a close frame.
                self->finish(1006, "Sending after closing is not allowed");
                co_return;
            }
            boost::system::error_code ec;
            ws.text(true);
            self->write_stalled_ = false;
            const std::uint64_t serial = ++self->write_serial_;
            self->write_timer_.expires_after(kWriteTimeout);
            self->write_timer_.async_wait([self, &ws, serial](const boost::system::error_code& timer_ec) {
                // A time-out already queued when its write ended is stale.
                if (timer_ec || self->ended_ || self->write_serial_ != serial) return;
                // The peer stopped reading: the write goes on, but what
                // waits behind it no longer does.
                self->write_stalled_ = true;
                close_past_stalled_write(self, ws);
            });
            co_await ws.async_write(asio::buffer(command.text), asio::redirect_error(asio::use_awaitable, ec));
            self->write_timer_.cancel();
            ++self->write_serial_;
            self->write_stalled_ = false;
            if (ec && !self->ended_) {
                self->finish(1006, describe(ec));
                co_return;
            }
        }
    }

    // Sends our close frame (once) and gives the server 3 s to answer it.
    template <class Ws>
    static void begin_close(const std::shared_ptr<Connection>& self, Ws& ws) {
        if (self->close_sent_ || self->ended_) return;
        self->close_sent_ = true;
        asio::co_spawn(self->strand_, close(self, ws), asio::detached);
        asio::co_spawn(self->strand_, await_close_answer(self), asio::detached);
    }

    // While a write is stalled, a Close waiting behind it is carried out at
    // once; the texts queued before it could only follow the stalled one, and
    // no text may follow our close frame, so they are dropped.
    template <class Ws>
    static void close_past_stalled_write(const std::shared_ptr<Connection>& self, Ws& ws) {
        auto close = std::find_if(self->queue_.begin(), self->queue_.end(),
                                  [](const WsCommand& c) { return c.kind == WsCommand::Kind::Close; });
        if (close == self->queue_.end()) return;
        self->queue_.erase(self->queue_.begin(), std::next(close));
        begin_close(self, ws);
    }

    static void close_past_stalled_write(const std::shared_ptr<Connection>& self) {
        std::visit(
            [&](auto& stream) {
                if constexpr (!std::is_same_v<std::decay_t<decltype(stream)>, std::monostate>) {
                    close_past_stalled_write(self, websocket_of(stream));
                }
            },
            self->stream_);
    }

    template <class Ws>
    static asio::awaitable<void> close(std::shared_ptr<Connection> self, Ws& ws) {
        boost::system::error_code ec;
        co_await ws.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
        if (self->ended_) co_return;
        if (!ec) {
            const websocket::close_reason& reason = ws.reason();
            int code = reason.code == websocket::close_code::none ? 1000 : static_cast<int>(reason.code);
            self->finish(code, utf8_lossy(std::string_view(reason.reason.data(), reason.reason.size())));
        } else if (ec == websocket::error::closed || ec == asio::error::eof) {
            self->finish(1000, "");
        } else {
            self->finish(1006, describe(ec));
        }
    }

    // After the server's close frame: the time Beast gets to answer it and
    // see the server hang up before the socket is closed under it.
    static asio::awaitable<void> linger(std::shared_ptr<Connection> self) {
        boost::system::error_code ignored;
        self->linger_timer_.expires_after(kCloseAnswerTime);
        co_await self->linger_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        self->close_socket();
    }

    static asio::awaitable<void> await_close_answer(std::shared_ptr<Connection> self) {
        boost::system::error_code ec;
        self->close_timer_.expires_after(kCloseAnswerTime);
        co_await self->close_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (!ec && !self->ended_) self->finish(1000, std::string(kNoCloseAnswer));
    }
};

Connection::Connection(lib::App& app, std::string id, std::uint64_t generation, Target target)
    : app_(app),
      id_(std::move(id)),
      generation_(generation),
      target_(std::move(target)),
      strand_(asio::make_strand(app.runtime().io())),
      wake_(strand_, asio::steady_timer::time_point::max()),
      close_timer_(strand_),
      linger_timer_(strand_),
      write_timer_(strand_) {}

Connection::~Connection() {
    auto& live = live_connections();
    std::lock_guard<std::mutex> lock(live.mu);
    live.all.erase(this);
    if (live.all.empty()) live.none_left.notify_all();
}

void Connection::start() {
    {
        auto& live = live_connections();
        std::lock_guard<std::mutex> lock(live.mu);
        live.all.emplace(this, weak_from_this());
    }
    auto self = shared_from_this();
    asio::post(strand_, [self] {
        asio::co_spawn(self->strand_, self->run(), asio::bind_cancellation_slot(self->cancel_.slot(), asio::detached));
    });
}

bool Connection::post(WsCommand command) {
    if (finished_.load()) return false;
    asio::post(strand_, [self = shared_from_this(), command = std::move(command)]() mutable {
        if (self->ended_) return;
        self->queue_.push_back(std::move(command));
        self->wake_.cancel();
        if (self->write_stalled_) Driver::close_past_stalled_write(self);
    });
    return true;
}

void Connection::abort() {
    asio::post(strand_, [self = shared_from_this()] {
        self->aborted_ = true;
        self->cancel_.emit(asio::cancellation_type::terminal);
        self->finish(1006, "");
        self->close_socket();
        self->linger_timer_.cancel();
    });
}

asio::awaitable<void> Connection::run() {
    auto self = shared_from_this();
    std::optional<WsOpened> opened;
    std::optional<std::string> failure;
    try {
        opened.emplace(co_await ws_open_connection(target_.url, target_.headers, target_.options));
    } catch (const Error& e) {
        failure = e.text();
    } catch (const boost::system::system_error& e) {
        // Cancelled at exit: nobody listens any more.
        log::debug("zolvet::ws_client", "ws: connection {} stopped while opening: {}", id_, e.what());
    } catch (const std::exception& e) {
        // The client can throw on input it refuses (a header field too long
        // for it, say); that still ends the connection with its error event.
        failure = std::string("Handshake failed: ") + e.what();
    }
    if (!opened || aborted_) {
        ended_ = true;
        // Forgotten before the event: a ws_send prompted by it answers false.
        clean_up();
        if (failure && !aborted_) app_.emit("ws-error-" + id_, *failure);
        co_return;
    }
    Json payload = Json::object();
    payload["status"] = opened->status;
    payload["requestHeaders"] = opened->request_headers;
    payload["responseHeaders"] = opened->response_headers;
    app_.emit("ws-open-" + id_, payload);

    std::visit([&](auto& stream) { stream_ = std::move(stream); }, opened->stream);
    opened.reset();
    try {
        if (auto* plain = std::get_if<std::unique_ptr<PlainWs>>(&stream_)) {
            co_await Driver::carry(self, **plain);
        } else {
            co_await Driver::carry(self, *std::get<WsOpened::Tls>(stream_).ws);
        }
    } catch (const std::exception& e) {
        finish(1006, e.what());
    }
}

void Connection::finish(int code, const std::string& reason) {
    if (ended_) return;
    report_end(code, reason);
    close_socket();
}

void Connection::report_end(int code, const std::string& reason) {
    ended_ = true;
    // Forgotten before the event: a ws_send prompted by it answers false.
    clean_up();
    wake_.cancel();
    close_timer_.cancel();
    write_timer_.cancel();
    if (!aborted_) {
        Json payload = Json::object();
        payload["code"] = code;
        payload["reason"] = reason;
        app_.emit("ws-close-" + id_, payload);
    }
}

void Connection::on_server_close(const boost::beast::websocket::close_reason& reason) {
    if (ended_) return;
    int code = reason.code;
    if (reason.code == websocket::close_code::none) code = close_sent_ ? 1000 : 1005;
    report_end(code, utf8_lossy(std::string_view(reason.reason.data(), reason.reason.size())));
    asio::co_spawn(strand_, Driver::linger(shared_from_this()), asio::detached);
}

void Connection::close_socket() {
    std::visit(
        [](auto& stream) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(stream)>, std::monostate>) {
                boost::system::error_code ignored;
                beast::get_lowest_layer(websocket_of(stream)).socket().close(ignored);
            }
        },
        stream_);
}

void Connection::clean_up() {
    finished_.store(true);
    queue_.clear();
    unregister_connection(id_, generation_);
}

void abort_all_connections() {
    auto& live = live_connections();
    std::vector<std::shared_ptr<Connection>> running;
    {
        std::lock_guard<std::mutex> lock(live.mu);
        for (auto& [key, weak] : live.all) {
            if (auto connection = weak.lock()) running.push_back(std::move(connection));
        }
    }
    for (auto& connection : running) connection->abort();
    running.clear();
    std::unique_lock<std::mutex> lock(live.mu);
    live.none_left.wait(lock, [&] { return live.all.empty(); });
}

}  // namespace zolvet::ws_client
