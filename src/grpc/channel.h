// Channels to the user's gRPC server. Each call gets a connection of its
// own (no subchannel is shared with another channel). Blocking: run on the
// blocking pool.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include <grpcpp/channel.h>

namespace zolvet::grpc_client {

// A channel for the address, not yet connected. TLS (roots from the system
// store: OpenSSL's default file, or SSL_CERT_FILE) only with `use_tls`.
// Throws "invalid URI" or "transport error".
std::shared_ptr<grpc::Channel> make_grpc_channel(std::string_view address, bool use_tls);

// Waits until the channel is connected. Throws "transport error" when a
// connection attempt fails, and `on_deadline`'s text when the deadline passes.
void wait_until_connected(grpc::Channel& channel, std::chrono::steady_clock::time_point deadline,
                          std::string_view on_deadline);

// gRPC stays initialised from the first channel until the exit step, so
// calls one after the other do not start and stop its threads each time.
void hold_grpc_library();
void release_grpc_library();

// make_grpc_channel, then connected within 10 s ("Connecting to the gRPC
// server timed out after 10 s").
std::shared_ptr<grpc::Channel> connect_grpc_channel(std::string_view address, bool use_tls);

}  // namespace zolvet::grpc_client
