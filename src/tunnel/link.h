// One open connection to the relay, driven by Beast's asynchronous reads
// and writes on the session's strand: queued texts are written at once and
// in order, a close item starts the closing handshake, and a Close frame or
// a read failure ends the link. The session owns every link it opened and
// waits for each to finish before it ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/cancellation_signal.hpp>

#include "core/emitter.h"
#include "net/websocket/open_connection.h"
#include "tunnel/channel.h"

namespace zolvet::tunnel {

class Link : public std::enable_shared_from_this<Link> {
public:
    // A write that takes longer has stalled: the relay stopped reading.
    static constexpr std::chrono::seconds kWriteTimeout{5};

    // `wake` runs on the strand whenever something arrived or the link ended.
    // `close_limit` bounds the closing handshake. With `output`, the next
    // text is read only while the events' reader has room: the relay's
    // requests end in events, so the relay sets their pace.
    Link(ws_client::WsOpened opened, std::function<void()> wake, std::chrono::milliseconds close_limit,
         Emitter* output = nullptr);

    // Starts the reader and the writer; call on the strand.
    void start();

    void send_text(std::string text);
    // One message: `head`, then `payload` where it lies, then "]" (see
    // channel_frame_head). The payload's buffer is given back once written.
    void send_frame(std::string head, PartText payload);
    void close();
    // Closes the socket at once; the reader and writer end soon after.
    void drop();

    bool has_incoming() const { return !incoming_.empty(); }
    std::string take_incoming();
    void discard_incoming() { incoming_.clear(); }
    // The relay's side ended: no more texts will arrive.
    bool read_ended() const { return read_ended_; }
    // Nothing of the link runs any more: the reader has returned and no
    // write or close is under way.
    bool finished() const { return read_ended_ && !writing_; }

private:
    struct Item {
        bool close = false;
        std::string text;
        PartText part;  // when not empty, written after `text`, then "]"
    };

    template <class Ws>
    static boost::asio::awaitable<void> read_loop(std::shared_ptr<Link> self, Ws& ws);
    // Writes the next queued item unless a write is under way; each write's
    // completion starts the next, so a queued text leaves at once.
    void pump();
    template <class Ws>
    void write_next(Ws& ws);
    void close_socket();
    void watch_write();
    void notify();

    std::variant<std::unique_ptr<ws_client::PlainWs>, ws_client::WsOpened::Tls> stream_;
    std::function<void()> wake_;
    std::chrono::milliseconds close_limit_;
    boost::asio::any_io_executor executor_;
    boost::asio::steady_timer write_timer_;
    std::deque<Item> out_;
    std::string writing_text_;  // the text of the write under way
    PartText writing_part_;     // ... and its payload, for a part
    bool writing_ = false;
    std::deque<std::string> incoming_;
    bool close_queued_ = false;
    bool read_ended_ = false;
    bool dropped_ = false;
    std::chrono::steady_clock::time_point write_started_;  // of the write under way
    bool watching_ = false;                                 // the write timer is armed
    Emitter* output_ = nullptr;
    boost::asio::cancellation_signal room_wait_;  // a closed socket ends the wait for room
};

}  // namespace zolvet::tunnel
