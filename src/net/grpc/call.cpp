/*
 * Drives one gRPC call through reactor callbacks. start() queues the request and begins the call;
 * the server's initial metadata then decides between reading and refusing, and each finished read
 * delivers its message and asks for the next, at once or when the Emitter has room. OnDone reports
 * the final status and gives up the call's reference to itself. A process-wide count, changed as
 * calls are built and destroyed, lets a caller wait until none is left.
 */
#include "net/grpc/call.h"

#include <condition_variable>
#include <mutex>
#include <set>

#include <boost/asio/post.hpp>
#include <grpcpp/generic/generic_stub.h>

namespace zolvet::grpc_client {
namespace {

struct Running {
    std::mutex mu;  // guards count
    std::condition_variable idle;
    std::size_t count = 0;
};
Running& running_calls() {
    static Running running;
    return running;
}

std::string buffer_bytes(const grpc::ByteBuffer& buffer) {
    std::vector<grpc::Slice> slices;
    std::string out;
    // A buffer that cannot be dumped yields an empty string, the same as an empty message.
    if (!buffer.Dump(&slices).ok()) return out;
    for (const auto& slice : slices) out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    return out;
}

bool printable(std::string_view value) {
    for (unsigned char c : value) {
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

// gRPC words its own refusal of an answer over the receive limit
// "Received message larger than max (<size> vs. <limit>)".
constexpr std::string_view kOverLimit = "Received message larger than max";

}  // namespace

std::optional<grpc::Status> compressed_answer_status(const grpc::ClientContext& context, bool ok) {
    if (!ok) return std::nullopt;  // the call ends without a head; its status says why
    const auto& headers = context.GetServerInitialMetadata();
    auto found = headers.find("grpc-encoding");
    if (found == headers.end()) return std::nullopt;
    // A string_ref carries its own length and need not end in a zero byte, so the view is built
    // from data and size.
    std::string_view encoding(found->second.data(), found->second.size());
    if (encoding == "identity") return std::nullopt;
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                        "Compression algorithm '" + std::string(encoding) + "' is disabled.");
}

// The message prefix is tested as well as the code, so a RESOURCE_EXHAUSTED that the server sent
// for reasons of its own passes through unchanged.
grpc::Status received_limit_status(const grpc::Status& status) {
    // The library reports a message over the limit as RESOURCE_EXHAUSTED;
    // callers are told OUT_OF_RANGE, the code for a value past its bound.
    if (status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED && status.error_message().starts_with(kOverLimit))
        return grpc::Status(grpc::StatusCode::OUT_OF_RANGE, status.error_message(), status.error_details());
    return status;
}

RunningCall::RunningCall() {
    std::lock_guard<std::mutex> lock(running_calls().mu);
    ++running_calls().count;
}

// running_ is the first member of GrpcCall and so is destroyed after the channel, stub and
// context; when the count reaches zero, those members of every call have been released.
RunningCall::~RunningCall() {
    std::lock_guard<std::mutex> lock(running_calls().mu);
    --running_calls().count;
    running_calls().idle.notify_all();
}

GrpcCall::GrpcCall(MessageFn on_message, DoneFn on_done)
    : on_message_(std::move(on_message)), on_done_(std::move(on_done)) {}

GrpcCall::~GrpcCall() = default;

std::shared_ptr<GrpcCall> GrpcCall::start(boost::asio::thread_pool::executor_type release_on,
                                          std::shared_ptr<grpc::Channel> channel, const std::string& path,
                                          const RequestMetadata& metadata, const std::string& request,
                                          MessageFn on_message, DoneFn on_done, Emitter* room) {
    auto call = std::make_shared<GrpcCall>(std::move(on_message), std::move(on_done));
    call->room_ = room;
    call->release_on_.emplace(release_on);
    call->channel_ = std::move(channel);
    call->stub_ = std::make_unique<grpc::GenericStub>(call->channel_);
    for (const auto& [key, value] : metadata) call->context_.AddMetadata(key, value);
    grpc::Slice slice(request.data(), request.size());
    call->request_ = grpc::ByteBuffer(&slice, 1);
    // Set before StartCall, since callbacks may run on another thread before start() returns, and
    // OnDone and a waiting read both use self_.
    call->self_ = call;
    call->stub_->PrepareBidiStreamingCall(&call->context_, path, grpc::StubOptions(), call.get());
    // Marks the request as the last message, which also closes our sending side. The buffer is a
    // member because gRPC needs it until the write completes.
    call->StartWriteLast(&call->request_, grpc::WriteOptions());
    call->StartCall();
    return call;
}

void GrpcCall::OnReadInitialMetadataDone(bool ok) {
    refused_ = compressed_answer_status(context_, ok);
    // No read is started for a refused call. The cancellation would surface as CANCELLED, so
    // OnDone reports refused_ in its place.
    if (refused_) {
        context_.TryCancel();
        return;
    }
    StartRead(&response_);
}

void GrpcCall::OnReadDone(bool ok) {
    if (!ok) return;  // the stream has ended; OnDone follows
    on_message_(buffer_bytes(response_));
    response_.Clear();
    if (!room_ || room_->has_room()) {
        StartRead(&response_);
        return;
    }
    // The hold keeps the call (and OnDone) open until the read has started.
    AddHold();
    {
        std::lock_guard<std::mutex> lock(read_mu_);
        read_waits_ = true;
    }
    room_->when_room([self = self_] { self->resume_read(); });
}

// Reached from both the room callback and cancel(). Whichever clears read_waits_ first starts the
// read and the other returns, so one wait never causes two reads or two hold removals. The read
// must start before the hold goes, or OnDone could run in between.
void GrpcCall::resume_read() {
    {
        std::lock_guard<std::mutex> lock(read_mu_);
        if (!read_waits_) return;
        read_waits_ = false;
    }
    StartRead(&response_);
    RemoveHold();
}

void GrpcCall::OnDone(const grpc::Status& status) {
    on_done_(refused_ ? *refused_ : received_limit_status(status), context_);
    // The last reference may be this one: nothing may touch the object after.
    auto release_on = *release_on_;
    boost::asio::post(release_on, [keep = std::move(self_)] {});
}

// Counts objects still alive, so a finished call stays in the number while someone keeps its
// handle.
std::size_t GrpcCall::running() {
    std::lock_guard<std::mutex> lock(running_calls().mu);
    return running_calls().count;
}

// Returns true at once when no call exists, and false if some remain when the limit passes.
bool GrpcCall::wait_all_done(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(running_calls().mu);
    return running_calls().idle.wait_for(lock, limit, [] { return running_calls().count == 0; });
}

std::map<std::string, std::string> collect_trailers(const grpc::ClientContext& context, const grpc::Status& status) {
    const auto& headers = context.GetServerInitialMetadata();
    const auto& trailers = context.GetServerTrailingMetadata();
    std::set<std::string> trailer_names;
    // Names are gathered before filtering, so a trailer that add() leaves out for an unprintable
    // value still hides the header of that name.
    for (const auto& entry : trailers) trailer_names.emplace(entry.first.data(), entry.first.size());
    std::map<std::string, std::string> out;
    auto add = [&](const grpc::string_ref& key, const grpc::string_ref& value) {
        std::string name(key.data(), key.size());
        std::string text(value.data(), value.size());
        if (name.ends_with("-bin") || !printable(text)) return;
        out[name] = text;
    };
    for (const auto& [key, value] : headers) {
        if (!trailer_names.count(std::string(key.data(), key.size()))) add(key, value);
    }
    for (const auto& [key, value] : trailers) add(key, value);
    // Written last, so it replaces any entry of that name; NOT_FOUND, for example, gives "5".
    out["grpc-status"] = std::to_string(static_cast<int>(status.error_code()));
    return out;
}

}  // namespace zolvet::grpc_client
