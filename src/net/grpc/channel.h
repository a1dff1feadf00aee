// Channels to the user's gRPC server. Each call gets a connection of its
// own (no subchannel is shared with another channel). Connecting holds no
// thread: one watcher thread serves every wait for a channel's state.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <grpcpp/channel.h>

namespace zolvet {
class Runtime;
}

namespace zolvet::grpc_client {

// A channel for the address, not yet connected. TLS (roots from the system
// store: OpenSSL's default file, or SSL_CERT_FILE) only with `use_tls`.
// Throws "invalid URI" or "transport error". Reads the roots file.
std::shared_ptr<grpc::Channel> make_grpc_channel(std::string_view address, bool use_tls);

// gRPC stays initialised from the first channel until the exit step, so
// calls one after the other do not start and stop its threads each time.
// Releasing also stops the watcher thread and the compile threads.
void hold_grpc_library();
void release_grpc_library();

// make_grpc_channel (on the blocking pool: it reads a file), then waits,
// holding no thread, until it is connected. Throws "transport error" when
// the connection fails, and `on_deadline` when `deadline` passes first.
// `command` names the blocking-pool step.
boost::asio::awaitable<std::shared_ptr<grpc::Channel>> connect_grpc_channel(
    Runtime& runtime, std::string command, std::string address, bool use_tls,
    std::chrono::steady_clock::time_point deadline, std::string on_deadline);

// The same, connected within 10 s ("Connecting to the gRPC server timed out
// after 10 s").
boost::asio::awaitable<std::shared_ptr<grpc::Channel>> connect_grpc_channel(Runtime& runtime, std::string address,
                                                                             bool use_tls);

}  // namespace zolvet::grpc_client
