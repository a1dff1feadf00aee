// One agent connection on a request-handler thread: requests are read,
// answered and written one after another while the connection is kept
// alive and the server runs; a subscriptions/listen request hands the
// connection over to the notification stream and ends the loop.
#pragma once

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <atomic>
#include <functional>

#include "mcp/transport/request_handler.h"

namespace zolvet::mcp {

// Takes over the connection for a stream outcome; it writes its own head.
template <class Stream>
using StreamHandover = std::function<void(Stream& connection, McpStream stream)>;

// `on_request` runs before and after each request is handled (true when it
// begins, false when it ends), so the caller can count requests in flight.
template <class Stream>
void serve_mcp_connection(Stream& connection, const EndpointContextProvider& provider, const std::atomic<bool>& stop,
                          const StreamHandover<Stream>& handover, const std::function<void(bool)>& on_request = {}) {
    boost::beast::flat_buffer buffer;
    for (;;) {
        ReadRequest read = read_mcp_request(connection, buffer);
        if (read.outcome == ReadOutcome::Closed) return;
        if (on_request) on_request(true);
        McpHttpOutcome outcome = read.outcome == ReadOutcome::Failed ? McpHttpOutcome(McpReply{400, {}, {}})
                                                                      : answer_mcp_request(read.request, provider, stop);
        if (auto* stream = std::get_if<McpStream>(&outcome)) {
            if (handover) handover(connection, std::move(*stream));
            if (on_request) on_request(false);
            return;
        }
        bool keep_alive = read.outcome == ReadOutcome::Request && read.request.keep_alive && !stop.load();
        std::string bytes = reply_bytes(std::get<McpReply>(outcome), keep_alive);
        boost::system::error_code ec;
        boost::asio::write(connection, boost::asio::buffer(bytes), ec);  // a write error only ends the connection
        if (on_request) on_request(false);
        if (ec || !keep_alive) return;
    }
}

}  // namespace zolvet::mcp
