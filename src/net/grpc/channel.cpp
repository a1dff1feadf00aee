#include "net/grpc/channel.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>

#include <grpc/grpc.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <openssl/x509.h>

#include "core/context_hold.h"
#include "core/error.h"
#include "core/runtime.h"
#include "net/grpc/address.h"
#include "net/grpc/compile_pool.h"
#include "net/grpc/status.h"

namespace zolvet::grpc_client {
namespace {

constexpr std::string_view kTransportError = "transport error";

// The roots OpenSSL itself would trust: SSL_CERT_FILE when set, else its
// default certificate file.
std::string system_root_certificates() {
    const char* from_env = std::getenv(X509_get_default_cert_file_env());
    std::string file = from_env && *from_env ? from_env : X509_get_default_cert_file();
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// One thread and one completion queue for every wait on a channel's state,
// so a server that never completes its handshake costs a pending watch and
// no thread. Started by the first watch, stopped with the library.
class ConnectivityWatcher {
public:
    using Done = std::function<void()>;

    ~ConnectivityWatcher() { stop(); }

    // Calls `done` on the watcher's thread once the channel leaves `last` or
    // `until` passes. False when the watcher is stopping.
    bool watch(const std::shared_ptr<grpc::Channel>& channel, grpc_connectivity_state last, Clock::time_point until,
               Done done) {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) return false;
        if (!queue_) {
            queue_ = std::make_unique<grpc::CompletionQueue>();
            thread_ = std::thread([this, queue = queue_.get()] { run(*queue); });
        }
        auto wall = std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(until - Clock::now());
        // The queue hands back a number, and the callback itself passes
        // through pending_ under mu_: the queue synchronises inside gRPC,
        // where ThreadSanitizer cannot see it.
        auto tag = ++last_tag_;
        pending_.emplace(tag, std::move(done));
        channel->NotifyOnStateChange(last, wall, queue_.get(), reinterpret_cast<void*>(tag));
        return true;
    }

    void stop() {
        std::unique_ptr<grpc::CompletionQueue> queue;
        std::thread thread;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (!queue_) return;
            stopping_ = true;
            queue_->Shutdown();  // the thread drains the watches still pending, then ends
            queue = std::move(queue_);
            thread = std::move(thread_);
        }
        thread.join();
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = false;
    }

private:
    void run(grpc::CompletionQueue& queue) {
        void* tag = nullptr;
        bool ok = false;
        while (queue.Next(&tag, &ok)) {
            Done done;
            {
                std::lock_guard<std::mutex> lock(mu_);
                auto it = pending_.find(reinterpret_cast<std::uintptr_t>(tag));
                if (it == pending_.end()) continue;
                done = std::move(it->second);
                pending_.erase(it);
            }
            done();
        }
    }

    std::mutex mu_;  // guards queue_, thread_, stopping_, pending_, last_tag_
    std::unique_ptr<grpc::CompletionQueue> queue_;
    std::thread thread_;
    bool stopping_ = false;
    std::unordered_map<std::uintptr_t, Done> pending_;  // by the tag given to the queue
    std::uintptr_t last_tag_ = 0;
};

ConnectivityWatcher& connectivity_watcher() {
    static ConnectivityWatcher watcher;
    return watcher;
}

// Waits, holding no thread, until the channel leaves `last` or `until`
// passes; false when the watcher is stopping (the program is closing).
asio::awaitable<bool> state_change(std::shared_ptr<grpc::Channel> channel, grpc_connectivity_state last,
                                   Clock::time_point until) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(bool)>(
        [](auto handler, std::shared_ptr<grpc::Channel> channel, grpc_connectivity_state last,
           Clock::time_point until) {
            auto resume = make_resume_guard(asio::get_associated_executor(handler));
            struct State {
                using Handler = decltype(handler);
                using Resume = decltype(resume);
                Handler handler_;
                Resume resume_;
            };
            auto state = std::make_shared<State>(State{std::move(handler), std::move(resume)});
            auto complete = [state](bool armed) {
                asio::post(state->resume_.get_executor(), [state, armed] {
                    auto handler = std::move(state->handler_);
                    state->resume_.reset();
                    std::move(handler)(armed);
                });
            };
            if (!connectivity_watcher().watch(channel, last, until, [complete] { complete(true); })) complete(false);
        },
        asio::use_awaitable, std::move(channel), last, until);
}

// True once the channel is connected; false when its connection attempt
// failed. Throws `on_deadline` when the deadline passes first.
asio::awaitable<bool> wait_until_connected(std::shared_ptr<grpc::Channel> channel, Clock::time_point deadline,
                                           std::string on_deadline) {
    for (;;) {
        grpc_connectivity_state state = channel->GetState(true);
        if (state == GRPC_CHANNEL_READY) co_return true;
        if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) co_return false;
        if (Clock::now() >= deadline) throw Error(on_deadline);
        // Watches end within a second, so the exit step never waits long for
        // the watcher's thread.
        Clock::time_point until = std::min(deadline, Clock::now() + std::chrono::seconds(1));
        // The watcher stops only at exit, possibly before the runtime's
        // closing mark is set: not an Error of ours, so the call answers
        // "<command> task failed: the program is closing".
        if (!co_await state_change(channel, state, until)) throw std::runtime_error("the program is closing");
    }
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
    library_held = false;
    connectivity_watcher().stop();
    stop_compile_pool();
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
    // Identity only, and the library never inflates: the gRPC we link
    // inflates a message whole before it measures it against the 4 MiB
    // receive limit, so a small compressed answer could grow the process
    // by gigabytes. A compressed answer is refused (compressed_answer_status).
    args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1 << GRPC_COMPRESS_NONE);
    args.SetInt(GRPC_ARG_ENABLE_PER_MESSAGE_DECOMPRESSION, 0);
    auto channel = grpc::CreateCustomChannel(target, credentials, args);
    if (!channel) throw Error(std::string(kTransportError));
    return channel;
}

asio::awaitable<std::shared_ptr<grpc::Channel>> connect_grpc_channel(Runtime& runtime, std::string command,
                                                                     std::string address, bool use_tls,
                                                                     Clock::time_point deadline,
                                                                     std::string on_deadline) {
    auto make = [address, use_tls] { return make_grpc_channel(address, use_tls); };
    // A failed attempt gets one more on a fresh channel: the gRPC we link
    // reads errno after other calls once a connect is under way, so a connect
    // still in progress now and then comes back failed with a stale error. A
    // server that really refuses fails both at once; the retry costs
    // nothing, where gRPC's own would wait out a second of backoff.
    for (int attempt = 1;; ++attempt) {
        auto channel = co_await runtime.blocking(command, make);
        if (co_await wait_until_connected(channel, deadline, on_deadline)) co_return channel;
        if (attempt == 2) throw Error(std::string(kTransportError));
    }
}

asio::awaitable<std::shared_ptr<grpc::Channel>> connect_grpc_channel(Runtime& runtime, std::string address,
                                                                     bool use_tls) {
    // Named values: GCC 12 destroys a temporary handed to a coroutine twice.
    std::string command = "connect_grpc_channel";
    std::string on_deadline = timed_out(kConnectLabel, kConnectLimit);
    Clock::time_point deadline = Clock::now() + kConnectLimit;
    co_return co_await connect_grpc_channel(runtime, command, std::move(address), use_tls, deadline, on_deadline);
}

}  // namespace zolvet::grpc_client
