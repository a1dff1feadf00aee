// The MCP server's listener on 127.0.0.1 and its accept loop. Everything
// runs as coroutines on the runtime's network io_context: the loop on the
// listener's strand, each connection on a strand of its own, so no thread
// waits for a peer. At most 16 requests are handled at once (an event
// stream counts for its whole life); the 17th is answered 503 at once and
// never queued. A request takes its place only once its head has passed
// the checks and its token was accepted, so a peer without the token never
// holds one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/session_table.h"
#include "mcp/one_shot.h"
#include "mcp/request_context.h"
#include "mcp/transport/request_handler.h"

namespace zolvet {
class Runtime;
}

namespace zolvet::mcp {

inline constexpr std::uint32_t kMaxRequestsInFlight = 16;
// Open connections of one run, busy or idle: a newer one above this closes
// the oldest idle one, so no local process can take every descriptor.
inline constexpr std::size_t kMaxOpenConnections = 64;

using InFlightCounter = std::shared_ptr<std::atomic<std::uint32_t>>;

class McpListener : public std::enable_shared_from_this<McpListener> {
public:
    explicit McpListener(boost::asio::io_context& io);
    std::uint16_t port() const { return port_; }
    // Any thread: closes the acceptor on its strand, which ends the loop.
    void close();

    boost::asio::strand<boost::asio::io_context::executor_type>& strand() { return strand_; }
    boost::asio::ip::tcp::acceptor& acceptor() { return acceptor_; }

private:
    friend std::shared_ptr<McpListener> bind_mcp_listener(boost::asio::io_context& io, std::uint16_t port);
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
};

// Binds 127.0.0.1:`port` with SO_REUSEADDR (a restart binds again although
// the last run's connections linger). Throws Error "MCP port <port> is
// unavailable (another process may be holding it): <system text>". Port 0
// lets the system choose; port() then tells.
std::shared_ptr<McpListener> bind_mcp_listener(boost::asio::io_context& io, std::uint16_t port);

struct AcceptLoop {
    std::shared_ptr<McpListener> listener;
    StopFlag stop;
    InFlightCounter in_flight;
    RequestContextFactory contexts;
    McpRequestHandler handler;
    // Open connections of the run; an idle one is one waiting for a head.
    std::shared_ptr<SessionTable> connections = std::make_shared<SessionTable>(kMaxOpenConnections);
};

// Accepts until the stop flag is set or the listener closes or fails, then
// writes "mcp: accept loop stopped" and releases the listener. Runs on the
// listener's strand.
boost::asio::awaitable<void> run_mcp_accept_loop(Runtime& runtime, AcceptLoop loop);

// Starts the loop as a task of the runtime; `ended` receives true when it
// has finished.
void spawn_mcp_accept_loop(Runtime& runtime, AcceptLoop loop, std::shared_ptr<OneShot<bool>> ended);

}  // namespace zolvet::mcp
