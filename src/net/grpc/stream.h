// Server-streaming calls: each stream's messages, end and failure reach the
// interface as "grpc-stream-<id>", "grpc-stream-<id>-done" and
// "grpc-stream-<id>-error". The registry maps a stream id to its cancel
// signal; a stream runs on gRPC's callback threads and removes its own entry
// when it ends.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "core/json.h"
#include "net/grpc/unary.h"

namespace zolvet::lib {
class App;
}

namespace zolvet::grpc_client {

// Prepares and starts the stream, then answers null. A stream running under
// the same id sees its signal closed and ends with its done event.
boost::asio::awaitable<Json> call_grpc_server_stream(lib::App& app, GrpcCallArgs args, std::string stream_id);

// Sets the stream's cancel signal: it ends with its done event and emits
// nothing after it. Nothing happens for an unknown id.
void cancel_grpc_stream(std::string_view stream_id);

// At exit: cancels every stream and waits (bounded) until their calls ended.
void cancel_all_grpc_streams();

// Whether an id is registered (tests).
bool grpc_stream_registered_for_test(std::string_view stream_id);

}  // namespace zolvet::grpc_client
