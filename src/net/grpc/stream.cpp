#include "net/grpc/stream.h"

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "core/error.h"
#include "fs_guard/fs_guard.h"
#include "lib/app.h"
#include "net/grpc/address.h"
#include "net/grpc/call.h"
#include "net/grpc/channel.h"
#include "net/grpc/messages.h"
#include "net/grpc/prepare.h"
#include "net/grpc/reflection.h"
#include "net/grpc/status.h"

namespace zolvet::grpc_client {
namespace {

// One stream's state. Every event is emitted under mu_, and once ended_ is
// set nothing more is emitted, so the done or error event is the last one
// whatever order the cancel signal and gRPC's callbacks come in.
class GrpcStream {
public:
    GrpcStream(lib::App& app, std::string id, ProtoPool pool, const google::protobuf::Descriptor* output)
        : app_(app),
          id_(std::move(id)),
          message_event_("grpc-stream-" + id_),
          done_event_(message_event_ + "-done"),
          error_event_(message_event_ + "-error"),
          pool_(std::move(pool)),
          output_(output) {}

    const std::string& id() const { return id_; }

    void attach(const std::shared_ptr<GrpcCall>& call) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (call_over_) return;
            if (!ended_) {
                call_ = call;
                return;
            }
        }
        call->cancel();  // cancelled before the call was there to stop
    }

    // The cancel signal set, or closed by a newer stream under the same id.
    void cancel() {
        std::shared_ptr<GrpcCall> call;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (ended_) return;
            ended_ = true;
            app_.emit(done_event_, nullptr);
            call = call_;
        }
        // Stopping the call ends it with CANCELLED, which nobody is told of.
        if (call) call->cancel();
    }

    void on_message(const std::string& bytes) {
        std::shared_ptr<GrpcCall> call;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (ended_) return;
            ++messages_;
            try {
                app_.emit(message_event_, decode_response_json(*output_, bytes));
                return;
            } catch (const Error& e) {
                ended_ = true;
                app_.emit(error_event_, "Decode error: " + e.text());
                call = call_;
            }
        }
        // gRPC may run callbacks inside cancel(): never call it under mu_.
        if (call) call->cancel();
    }

    void on_done(const grpc::Status& status) {
        std::lock_guard<std::mutex> lock(mu_);
        call_over_ = true;
        call_.reset();  // the call holds this stream: break the cycle
        if (ended_) return;
        ended_ = true;
        if (status.ok()) {
            app_.emit(done_event_, nullptr);
        } else if (messages_ == 0) {
            // Refused before any answer (a trailers-only response, or no connection).
            app_.emit(error_event_, status_failure(status));
        } else {
            app_.emit(error_event_, "Stream error " + status_failure(status).substr(5));
        }
    }

private:
    lib::App& app_;
    std::string id_;
    std::string message_event_;
    std::string done_event_;
    std::string error_event_;
    ProtoPool pool_;  // owns output_
    const google::protobuf::Descriptor* output_;
    std::mutex mu_;  // guards call_, ended_, messages_ and orders the events
    std::shared_ptr<GrpcCall> call_;
    bool ended_ = false;
    bool call_over_ = false;
    std::size_t messages_ = 0;
};

using Registry = std::map<std::string, std::shared_ptr<GrpcStream>, std::less<>>;

struct StreamRegistry {
    std::shared_mutex mu;  // guards streams
    Registry streams;
};
StreamRegistry& grpc_stream_registry() {
    static StreamRegistry registry;
    return registry;
}

// Removes the entry only while it is this stream's.
void unregister(const std::shared_ptr<GrpcStream>& stream) {
    auto& registry = grpc_stream_registry();
    std::unique_lock lock(registry.mu);
    auto it = registry.streams.find(stream->id());
    if (it != registry.streams.end() && it->second == stream) registry.streams.erase(it);
}

constexpr LookupTexts kStreamLookupTexts{" not found", " not found in '"};

}  // namespace

boost::asio::awaitable<Json> call_grpc_server_stream(lib::App& app, GrpcCallArgs args, std::string stream_id) {
    auto own_dirs = fs_guard::own_data_dirs(app);
    PreparedCall p = co_await prepare_call(app.runtime(), std::move(args), std::move(own_dirs), kStreamLookupTexts);

    auto stream = std::make_shared<GrpcStream>(app, stream_id, std::move(p.pool), p.output);
    std::shared_ptr<GrpcStream> replaced;
    {
        auto& registry = grpc_stream_registry();
        std::unique_lock lock(registry.mu);
        replaced = std::exchange(registry.streams[stream_id], stream);
    }
    if (replaced) replaced->cancel();

    auto call = GrpcCall::start(
        app.runtime().worker_executor(), p.channel, p.path, p.metadata, p.request,
        [stream](const std::string& bytes) { stream->on_message(bytes); },
        [stream](const grpc::Status& status, grpc::ClientContext&) {
            unregister(stream);
            stream->on_done(status);
        },
        &app.emitter());
    stream->attach(call);
    co_return nullptr;
}

void cancel_grpc_stream(std::string_view stream_id) {
    std::shared_ptr<GrpcStream> stream;
    {
        auto& registry = grpc_stream_registry();
        std::shared_lock lock(registry.mu);
        auto it = registry.streams.find(stream_id);
        if (it == registry.streams.end()) return;
        stream = it->second;
    }
    stream->cancel();
}

void cancel_all_grpc_streams() {
    Registry streams;
    {
        auto& registry = grpc_stream_registry();
        std::unique_lock lock(registry.mu);
        streams.swap(registry.streams);
    }
    for (auto& [id, stream] : streams) stream->cancel();
    streams.clear();
    if (GrpcCall::wait_all_done(std::chrono::seconds(10))) release_grpc_library();
}

bool grpc_stream_registered_for_test(std::string_view stream_id) {
    auto& registry = grpc_stream_registry();
    std::shared_lock lock(registry.mu);
    return registry.streams.count(stream_id) > 0;
}

}  // namespace zolvet::grpc_client
