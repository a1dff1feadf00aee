// One call on a generic stub, made as a stream for every method kind: the
// request written as the only message, every answer read, then the status.
// Runs on gRPC's callback threads; no thread of ours waits for it.
#pragma once

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>

#include "core/emitter.h"
#include "net/grpc/messages.h"

namespace zolvet::grpc_client {

// Counts a call of ours from its start until gRPC is done with it, so that
// the exit step can wait for every one before it shuts gRPC down.
class RunningCall {
public:
    RunningCall();
    ~RunningCall();
    RunningCall(const RunningCall&) = delete;
    RunningCall& operator=(const RunningCall&) = delete;
};

class GrpcCall final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
public:
    // Each message's bytes, in order, from a callback thread.
    using MessageFn = std::function<void(std::string bytes)>;
    // The end, once, after every message: the status and the context, whose
    // initial and trailing metadata are then complete.
    using DoneFn = std::function<void(const grpc::Status& status, grpc::ClientContext& context)>;

    // Starts the call. The returned handle may be dropped at any time: the
    // call keeps itself alive until `on_done` has run, and is then released
    // on `release_on`: its channel must not be destroyed on the gRPC thread
    // that ran the callback (the channel owns that thread's queue).
    static std::shared_ptr<GrpcCall> start(boost::asio::thread_pool::executor_type release_on,
                                           std::shared_ptr<grpc::Channel> channel, const std::string& path,
                                           const RequestMetadata& metadata, const std::string& request,
                                           MessageFn on_message, DoneFn on_done, Emitter* room = nullptr);

    // Asks gRPC to end the call; `on_done` still runs (with CANCELLED unless
    // the call had already ended).
    void cancel() {
        context_.TryCancel();
        resume_read();
    }

    // Calls whose end has not run yet, for the exit step.
    static std::size_t running();
    static bool wait_all_done(std::chrono::milliseconds limit);

    GrpcCall(MessageFn on_message, DoneFn on_done);
    ~GrpcCall() override;

private:
    // The first read starts once the server's head has shown that its
    // messages come uncompressed.
    void OnReadInitialMetadataDone(bool ok) override;
    void OnReadDone(bool ok) override;
    // Starts the read that waited for room, if one waits.
    void resume_read();
    void OnDone(const grpc::Status& status) override;

    RunningCall running_;
    std::shared_ptr<grpc::Channel> channel_;
    std::unique_ptr<grpc::GenericStub> stub_;
    grpc::ClientContext context_;
    grpc::ByteBuffer request_;
    grpc::ByteBuffer response_;
    MessageFn on_message_;
    DoneFn on_done_;
    std::shared_ptr<GrpcCall> self_;  // set from start() until OnDone
    std::optional<grpc::Status> refused_;  // a compressed answer: the status OnDone reports
    // When set, the next message is asked for only while its reader has
    // room: the server's messages then wait in its flow control.
    Emitter* room_ = nullptr;
    std::mutex read_mu_;  // guards read_waits_
    bool read_waits_ = false;  // a read waits for room, under a hold
    std::optional<boost::asio::thread_pool::executor_type> release_on_;
};

// The refusal of a call whose server compresses its answers (the channel
// takes identity only), from the server's initial metadata once it came
// (`ok` as gRPC gave it); none when its messages may be read. gRPC's own
// words for an algorithm the channel does not enable.
std::optional<grpc::Status> compressed_answer_status(const grpc::ClientContext& context, bool ok);

// The status callers see: a message over the 4 MiB receive limit ends the
// call with OUT_OF_RANGE (gRPC itself says RESOURCE_EXHAUSTED); any other
// status as it came.
grpc::Status received_limit_status(const grpc::Status& status);

// Header and trailer entries as one map: a trailer replaces the headers of
// its name; "-bin" names and values with other than tab and 0x20-0x7E are
// left out; the last value of a name wins. "grpc-status" comes from the
// status (the client does not show it as an entry).
std::map<std::string, std::string> collect_trailers(const grpc::ClientContext& context, const grpc::Status& status);

}  // namespace zolvet::grpc_client
