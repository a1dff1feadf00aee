// The bridge's download from the release server, on the shared transfer
// loop: no thread waits with it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "mcp/bridge_install/bridge_install.h"

namespace zolvet::mcp {

// An address the download check refuses fails before any request; 404 is
// "not published", every other failure (TLS, time, a status outside 2xx, a
// cut body, more than kMaxBridgeBytes) is "other". 120 s for the whole call.
boost::asio::awaitable<FetchOutcome> fetch_bridge_file(lib::App& app, std::string url);

// The bridge is a few megabytes; a server that sends far more is not
// sending the bridge, and its bytes are never held past this.
inline constexpr std::size_t kMaxBridgeBytes = 256u << 20;

}  // namespace zolvet::mcp
