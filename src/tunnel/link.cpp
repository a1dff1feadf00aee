/*
 * Runs one relay connection as a read coroutine and a chain of writes, both working on the same
 * flags and queues without a lock, so calls must stay on the strand. A sent text joins out_, pump
 * starts a write if none is under way, and each completion pumps again. Texts read go to incoming_
 * and wake the session, which takes them out. Either side failing closes the socket, which makes
 * the other side's pending operation end as well.
 */
#include "tunnel/link.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <array>

#include "core/await_room.h"

namespace zolvet::tunnel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

template <class Ws>
Ws& websocket_of(std::unique_ptr<Ws>& ws) {
    return *ws;
}
ws_client::TlsWs& websocket_of(ws_client::WsOpened::Tls& tls) { return *tls.ws; }

asio::any_io_executor executor_of(ws_client::WsOpened& opened) {
    return std::visit([](auto& s) { return beast::get_lowest_layer(websocket_of(s)).get_executor(); },
                      opened.stream);
}

}  // namespace

Link::Link(ws_client::WsOpened opened, std::function<void()> wake, std::chrono::milliseconds close_limit,
           Emitter* output)
    : wake_(std::move(wake)),
      close_limit_(close_limit),
      executor_(executor_of(opened)),
      write_timer_(executor_),
      output_(output) {
    std::visit([&](auto& s) { stream_ = std::move(s); }, opened.stream);
}

void Link::start() {
    auto self = shared_from_this();
    std::visit(
        [&](auto& s) {
            auto& ws = websocket_of(s);
            // Only the closing handshake is bounded here: the relay may stay
            // quiet for as long as it likes, and heartbeats find a dead link.
            websocket::stream_base::timeout limits{};
            limits.handshake_timeout = close_limit_;
            limits.idle_timeout = websocket::stream_base::none();
            limits.keep_alive_pings = false;
            ws.set_option(limits);
            // The coroutine holds `self`, which owns the stream, so the `ws` reference stays valid
            // until the reader returns.
            asio::co_spawn(executor_, read_loop(self, ws), asio::detached);
        },
        stream_);
    pump();
}

void Link::send_text(std::string text) {
    if (close_queued_ || dropped_) return;
    out_.push_back({false, std::move(text), {}});
    pump();
}

void Link::send_frame(std::string head, PartText payload) {
    if (close_queued_ || dropped_) return;
    out_.push_back({false, std::move(head), std::move(payload)});
    pump();
}

void Link::close() {
    if (close_queued_ || dropped_) return;
    // Texts queued earlier still go out before the close item; later ones are ignored, as is a
    // second close.
    close_queued_ = true;
    out_.push_back({true, {}, {}});
    pump();
}

void Link::drop() {
    // Set first, so that handlers ending because of the closed socket start nothing new. writing_
    // is left alone: it turns false only when the pending handler has run, and finished() waits
    // for that.
    dropped_ = true;
    out_.clear();
    close_socket();
    write_timer_.cancel();
}

std::string Link::take_incoming() {
    // The queue must not be empty: check has_incoming first.
    std::string text = std::move(incoming_.front());
    incoming_.pop_front();
    return text;
}

void Link::close_socket() {
    // The wait for room is no socket operation, so closing the socket would not end it; it needs
    // its own signal.
    room_wait_.emit(asio::cancellation_type::terminal);
    std::visit(
        [](auto& s) {
            boost::system::error_code ignored;
            auto& socket = beast::get_lowest_layer(websocket_of(s)).socket();
            socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
        },
        stream_);
}

// One timer watches every write: armed when a write starts and none is
// armed, it looks at the write under way when it fires, so a burst of
// writes (a response's start, part and end) sets no timer per write.
void Link::watch_write() {
    if (watching_ || dropped_) return;
    watching_ = true;
    // Say a write starts at 0 s and ends, and another starts at 3 s: the timer fires at 5 s, finds
    // 2 s elapsed and is armed again for 8 s.
    write_timer_.expires_at(write_started_ + kWriteTimeout);
    // A weak pointer, so that an armed timer does not keep a finished link alive.
    write_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& timer_ec) {
        auto link = weak.lock();
        if (!link) return;
        link->watching_ = false;
        if (timer_ec || !link->writing_ || link->dropped_) return;
        if (std::chrono::steady_clock::now() - link->write_started_ >= kWriteTimeout) {
            link->close_socket();  // the relay stopped reading
        } else {
            link->watch_write();
        }
    });
}

void Link::notify() {
    if (wake_) wake_();
}

void Link::pump() {
    // Beast allows one write at a time on a stream, and writing_ keeps to that.
    if (writing_ || dropped_ || out_.empty()) return;
    std::visit([this](auto& s) { write_next(websocket_of(s)); }, stream_);
}

template <class Ws>
asio::awaitable<void> Link::read_loop(std::shared_ptr<Link> self, Ws& ws) {
    beast::flat_buffer buffer;
    for (;;) {
        boost::system::error_code ec;
        co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || self->dropped_) break;
        // Binary messages mean nothing on this channel.
        if (ws.got_text()) self->incoming_.push_back(beast::buffers_to_string(buffer.data()));
        // The buffer is reused, and without this the next message would be appended to the last.
        buffer.consume(buffer.size());
        self->notify();
        // The text just read is already queued and announced, so the pause holds back only the
        // next one. wait_ec needs no check: if the wait was cancelled by a closing socket, either
        // dropped_ is set or the next read fails.
        if (self->output_ && !self->output_->has_room() && !self->dropped_) {
            boost::system::error_code wait_ec;
            co_await async_wait_for_room(
                *self->output_, asio::bind_cancellation_slot(self->room_wait_.slot(),
                                                             asio::redirect_error(asio::use_awaitable, wait_ec)));
            if (self->dropped_) break;
        }
    }
    self->read_ended_ = true;
    // Nothing more can arrive, so nothing more is worth writing.
    if (!self->close_queued_) {
        // With a close already queued this is skipped, so the close item still runs and its
        // handler clears writing_.
        self->dropped_ = true;
        self->out_.clear();
        self->close_socket();
    }
    self->notify();
}

template <class Ws>
void Link::write_next(Ws& ws) {
    Item item = std::move(out_.front());
    out_.pop_front();
    writing_ = true;
    auto self = shared_from_this();
    if (item.close) {
        // Our close frame, then at most the close limit for the answer.
        ws.async_close(websocket::close_code::none, [self](const boost::system::error_code&) {
            self->close_socket();
            self->writing_ = false;
            self->notify();
        });
        return;
    }
    // Asio buffers only point at the bytes, so the text and the part live in members until the
    // handler runs.
    writing_text_ = std::move(item.text);
    writing_part_ = std::move(item.part);
    ws.text(true);
    write_started_ = std::chrono::steady_clock::now();
    watch_write();
    auto done = [self](const boost::system::error_code& ec, std::size_t) {
        // Gives the part's buffer back before pump starts the next write, so it can be reused
        // sooner.
        self->writing_part_ = PartText{};
        self->writing_ = false;
        if (ec) {
            self->dropped_ = true;
            self->out_.clear();
            self->close_socket();
            self->notify();
            return;
        }
        self->pump();
        // Only an ending link's last write is news to the session.
        if (!self->writing_ && (self->read_ended_ || self->close_queued_)) self->notify();
    };
    if (writing_part_.empty()) {
        ws.async_write(asio::buffer(writing_text_), std::move(done));
        return;
    }
    static constexpr std::string_view kClose = "]";
    // One message from three pieces, without copying the payload: a head ending in a comma, a
    // payload such as {"a":1}, then the bracket.
    const std::array<asio::const_buffer, 3> frame{asio::buffer(writing_text_), asio::buffer(writing_part_.view()),
                                                  asio::buffer(kClose)};
    ws.async_write(frame, std::move(done));
}

}  // namespace zolvet::tunnel
