// The threads that compile .proto files for the gRPC commands. A compile
// reads files and runs libprotobuf's recursive parser and builder, so it
// gets threads of its own: at most kCompileThreads at once, each with a
// stack large enough for long import chains, and never a thread of the
// shared blocking pool. Process-wide: threads start when a compile needs
// them and stop_compile_pool() (the exit step) joins them.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string_view>

#include "net/grpc/descriptors.h"

namespace zolvet::grpc_client {

inline constexpr unsigned kCompileThreads = 4;

// Runs `compile` on a compile thread; the awaiting coroutine holds no thread
// meanwhile. An Error passes through; any other exception becomes
// "<operation> task failed: <what>", and so does a compile asked for once
// the pool has stopped ("... the program is closing").
boost::asio::awaitable<ProtoPool> on_compile_pool(std::string_view operation, std::function<ProtoPool()> compile);

// Lets running compiles finish, fails the queued ones, joins the threads.
// Idempotent; the pool starts again on the next compile.
void stop_compile_pool();

}  // namespace zolvet::grpc_client
