// Finds dead remote sessions: the "ftp-health" loop probes every idle
// session every 20 s (started by the first successful connect, stopped at
// exit), and ftp_check probes one at once. A session that fails its probe
// leaves the registry and the interface gets "ftp:connection_lost".
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "ftp/sessions.h"

namespace zolvet::lib {
class App;
class Invocation;
}  // namespace zolvet::lib

namespace zolvet::ftp {

inline constexpr std::chrono::seconds kHealthPeriod{20};
inline constexpr std::chrono::seconds kProbeTimeout{10};

// Keeps the first application handle and starts the loop once per run.
void watch_ftp_sessions(lib::App& app);
// The exit step: cancels the loop and waits (briefly) for it to end.
void stop_ftp_health(lib::App& app);

// Nothing when the session answered, else the reason. The caller holds
// the session's lock.
boost::asio::awaitable<std::optional<std::string>> ftp_probe_session(FtpSession& session);
// Removes the id only while it still maps to `session`.
bool drop_lost_session(std::string_view conn_id, const SessionHandle& session);
void ftp_report_connection_lost(lib::App& app, std::string_view conn_id, std::string_view reason);
// Drops an SFTP session whose server process has ended and reports it lost
// (through the application handle the loop keeps); false when the id no
// longer maps to it.
bool drop_ended_sftp_session(std::string_view conn_id, const SessionHandle& session);

// One sweep over the registry's idle sessions (the loop's body).
boost::asio::awaitable<void> ftp_health_sweep(lib::App& app);

boost::asio::awaitable<Json> ftp_check(lib::Invocation& in);

}  // namespace zolvet::ftp
