// One WebSocket connection of the interface: a coroutine on the connection's
// own strand opens it, reports "ws-open-<id>" or "ws-error-<id>", then
// carries the interface's commands out in order and reports every message
// and the end ("ws-message-<id>", "ws-close-<id>"). Commands reach it only
// by post(), from any thread. No thread belongs to a connection: it runs on
// the runtime's io_context.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <variant>

#include "net/websocket/open_connection.h"
#include "net/websocket/options.h"

namespace zolvet::lib {
class App;
}

namespace zolvet::ws_client {

struct WsCommand {
    enum class Kind { Send, Close };
    Kind kind = Kind::Close;
    std::string text;  // for Send
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    struct Target {
        std::string url;
        HeaderFields headers;
        WsOptions options;
    };
    Connection(lib::App& app, std::string id, std::uint64_t generation, Target target);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Starts the connection's coroutine (once).
    void start();
    // Queues a command (any thread). False once the connection has finished:
    // the command is then dropped.
    bool post(WsCommand command);
    // Ends the connection at once without another event (any thread; at exit).
    void abort();

    const std::string& id() const { return id_; }
    std::uint64_t generation() const { return generation_; }

private:
    class Driver;
    boost::asio::awaitable<void> run();
    // The end as the interface sees it: the close event, once, and the
    // registry entry gone; finish() also drops the socket.
    void finish(int code, const std::string& reason);
    void report_end(int code, const std::string& reason);
    void on_server_close(const boost::beast::websocket::close_reason& reason);
    void close_socket();
    void clean_up();

    lib::App& app_;
    const std::string id_;
    const std::uint64_t generation_;
    Target target_;
    boost::asio::any_io_executor strand_;

    // Touched only on the strand.
    std::deque<WsCommand> queue_;
    boost::asio::steady_timer wake_;         // the writer waits here for commands
    boost::asio::steady_timer close_timer_;  // the server's time to answer our close
    boost::asio::steady_timer linger_timer_;  // the server's time to hang up after its close
    boost::asio::steady_timer write_timer_;   // the write time-out of the write in flight
    boost::asio::cancellation_signal cancel_;
    std::variant<std::monostate, std::unique_ptr<PlainWs>, WsOpened::Tls> stream_;
    bool close_sent_ = false;
    bool write_stalled_ = false;  // the write in flight has passed its time-out
    std::uint64_t write_serial_ = 0;  // changes when a write starts or ends
    bool ended_ = false;
    bool aborted_ = false;

    std::atomic<bool> finished_{false};
};

// Aborts every connection and waits until their coroutines have ended (exit).
void abort_all_connections();

}  // namespace zolvet::ws_client
