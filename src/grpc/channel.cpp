/*
 * Builds channels to a gRPC server and blocks until they are connected. connect_grpc_channel joins
 * the two steps: make_grpc_channel takes the process-wide hold on the library, then prepares the
 * target and credentials, and wait_until_connected starts the connection attempt and follows its
 * state. The hold is one flag under a mutex, shared by every channel made here, until
 * release_grpc_library drops it.
 */
#include "grpc/channel.h"

#include <cstdlib>
#include <fstream>
#include <mutex>

#include <grpc/grpc.h>
#include <sstream>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <openssl/x509.h>

#include "core/error.h"
#include "grpc/address.h"
#include "grpc/status.h"

namespace zolvet::grpc_client {
namespace {

constexpr std::string_view kTransportError = "transport error";

// The roots OpenSSL itself would trust: SSL_CERT_FILE when set, else its
// default certificate file.
std::string system_root_certificates() {
    const char* from_env = std::getenv(X509_get_default_cert_file_env());
    std::string file = from_env && *from_env ? from_env : X509_get_default_cert_file();
    // A file that cannot be opened gives an empty string, not an exception; make_grpc_channel
    // checks for that, because gRPC takes empty roots as a request for its own default ones.
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::mutex library_mu;  // guards library_held
bool library_held = false;

}  // namespace

void hold_grpc_library() {
    std::lock_guard<std::mutex> lock(library_mu);
    if (library_held) return;
    grpc_init();
    library_held = true;
}

void release_grpc_library() {
    std::lock_guard<std::mutex> lock(library_mu);
    if (!library_held) return;
    // Clearing the flag lets a later hold initialise gRPC again, and keeps a second release from
    // shutting it down twice.
    library_held = false;
    grpc_shutdown_blocking();
}

std::shared_ptr<grpc::Channel> make_grpc_channel(std::string_view address, bool use_tls) {
    hold_grpc_library();
    std::string target = grpc_target(complete_address(address, use_tls));
    std::shared_ptr<grpc::ChannelCredentials> credentials;
    if (use_tls) {
        grpc::SslCredentialsOptions options;
        options.pem_root_certs = system_root_certificates();
        if (options.pem_root_certs.empty()) throw Error(std::string(kTransportError));
        credentials = grpc::SslCredentials(options);
    } else {
        credentials = grpc::InsecureChannelCredentials();
    }
    if (!credentials) throw Error(std::string(kTransportError));
    grpc::ChannelArguments args;
    // A connection of this call's own: channels to the same target would
    // otherwise share the process-wide subchannel.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto channel = grpc::CreateCustomChannel(target, credentials, args);
    if (!channel) throw Error(std::string(kTransportError));
    return channel;
}

void wait_until_connected(grpc::Channel& channel, std::chrono::steady_clock::time_point deadline,
                          std::string_view on_deadline) {
    // Passing true asks an idle channel to start connecting; without it the channel would stay
    // idle until the deadline.
    grpc_connectivity_state state = channel.GetState(true);
    while (state != GRPC_CHANNEL_READY) {
        if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN)
            throw Error(std::string(kTransportError));
        // gRPC's wait is given wall-clock time, so the steady time left is converted afresh each
        // round: with 4 s left, the limit is now plus 4 s.
        auto wall_deadline = std::chrono::system_clock::now() + (deadline - std::chrono::steady_clock::now());
        if (!channel.WaitForStateChange(state, wall_deadline)) throw Error(std::string(on_deadline));
        state = channel.GetState(true);
    }
}

std::shared_ptr<grpc::Channel> connect_grpc_channel(std::string_view address, bool use_tls) {
    auto channel = make_grpc_channel(address, use_tls);
    wait_until_connected(*channel, std::chrono::steady_clock::now() + kConnectLimit,
                         timed_out(kConnectLabel, kConnectLimit));
    return channel;
}

}  // namespace zolvet::grpc_client
