// One tunnel's life: connect to the relay, join the tunnel's channel, keep
// it alive, pass request events on, reconnect with back-off, and report
// every state through the host until the tunnel ends with a reason.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tunnel/channel.h"
#include "tunnel/records.h"

namespace zolvet::tunnel {

struct SessionConfig {
    std::string tunnel_id;
    std::string run_id;
    std::string label;
    std::string socket_url;
    std::optional<std::string> public_url;
    std::optional<std::int64_t> expires_at;
    std::uint16_t port = 0;
};

// Every wait of a session; tests shorten them.
struct SessionTimings {
    std::chrono::milliseconds join_timeout{10'000};
    std::chrono::milliseconds heartbeat{30'000};
    std::chrono::milliseconds status_tick{2'000};
    std::chrono::milliseconds no_expiry_wait{86'400'000};
    // Failing this long without a join (and without a known expiry) gives up.
    std::chrono::milliseconds unreachable_after{3'600'000};
    std::chrono::milliseconds handshake_timeout{15'000};
    // How long a closing link gets for the relay's close answer.
    std::chrono::milliseconds close_limit{1'000};
    std::function<std::chrono::milliseconds(std::uint32_t attempt)> reconnect_delay;  // default: reconnect_delay()
    std::function<std::int64_t()> unix_now;                                            // default: the system clock
};

// How long one pass of a joined connection waits for the expiry: the whole
// seconds until `expires_at` (Unix seconds) from `now`, but never longer than
// `longest`, since each pass arms it afresh. `ends` is whether reaching the
// wait ends the tunnel: false without an expiry, or when it was cut short.
// An expiry already past, however far, waits 0 and ends.
struct ExpiryWait {
    std::chrono::milliseconds wait;
    bool ends;
};
ExpiryWait expiry_wait(std::optional<std::int64_t> expires_at, std::int64_t now, std::chrono::milliseconds longest);

// The request relay behind a session: made once per session from the
// port, the relay outgoing queue and the request-log reporter.
using DispatcherFactory = std::function<std::shared_ptr<RelayDispatcher>(
    std::uint16_t port, std::shared_ptr<RelayOutgoing> outgoing, std::function<void(const LogLine&)> report_line)>;

// Runs until the tunnel ends; the last thing it does is publish "closed".
// Must run on a strand (every link it opens is bound to that executor).
boost::asio::awaitable<void> tunnel_session_task(SessionConfig config, std::shared_ptr<TunnelHost> host,
                                                 StopReceiver stop, SessionTimings timings = {},
                                                 DispatcherFactory dispatchers = {});

}  // namespace zolvet::tunnel
