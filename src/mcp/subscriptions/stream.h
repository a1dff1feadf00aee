// The event stream of one subscriptions/listen request, written on the
// request's own connection: the response head, the acknowledgement, a
// notification per change the agent asked for and may read, a keep-alive
// comment after every quiet interval, and a final response when the server
// stops. It waits for its wake-up or its keep-alive timer without a thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>

#include "core/json.h"
#include "mcp/request_context.h"
#include "mcp/subscriptions/hub.h"
#include "mcp/transport/raw_writer.h"
#include "mcp/transport/request_handler.h"

namespace zolvet::mcp {

inline constexpr std::string_view kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\nConnection: close\r\n"
    "X-Accel-Buffering: no\r\n\r\n";
inline constexpr std::string_view kKeepAlive = ":\r\n";

// Writes the stream until it ends; then the subscription is released (its
// listener leaves the hub) and the writer with it, which closes the
// connection. Must run on the connection's strand.
boost::asio::awaitable<void> subscriptions_listen_stream(std::unique_ptr<RawConnectionWriter> writer,
                                                         Subscription subscription, Json id, bool tools,
                                                         bool resources, RequestContextFactory contexts,
                                                         StopFlag stop);

// "data: " + the message's redacted compact text + "\n\n".
std::string stream_event(const Json& message);
Json subscription_acknowledgement(const Json& id, bool tools, bool resources);
Json list_changed_notification(const Json& id, std::string_view method);
Json subscription_final_response(const Json& id);

}  // namespace zolvet::mcp
