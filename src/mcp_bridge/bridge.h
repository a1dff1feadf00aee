// zolvet-mcp-bridge as a whole: the start-up checks, the message loop on the
// main thread, and the forwarding of one message. The program's main() is a
// thin wrapper around run_bridge.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/json.h"
#include "mcp_bridge/http_exchange.h"
#include "mcp_bridge/line_reader.h"
#include "mcp_bridge/message.h"
#include "mcp_bridge/output.h"

namespace zolvet::mcp_bridge {

struct BridgeContext {
    std::string url;
    std::string host;  // the Host header; empty: the HTTP client's own
    std::string token;
    ClientConfig request_client;
    ClientConfig stream_client;
    StoredClientName client_name;
    std::shared_ptr<OutputWriter> out;
};

// Forwards one message and writes its answer, or hands an event-stream
// answer to a relay thread. False when an output line could not be written.
bool forward_message(BridgeContext& context, std::string_view text, const Json& message);

// Runs the message loop until the input ends; false when output failed.
void run_message_loop(BridgeContext& context, LineReader& input);

// The program: arguments, endpoint check, token, clients, loop. Answers the
// exit code; relay threads still running are left to end with the process.
int run_bridge(std::span<const std::string> args);

}  // namespace zolvet::mcp_bridge
