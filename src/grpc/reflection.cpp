/*
 * Obtains descriptors for a call, either from a .proto file or by asking the server through
 * reflection. reflect_services connects, settles the list of service names, then asks for each
 * name's files on a separate stream and moves them from a pending list into the pool as their
 * imports become available. One deadline, fixed at the start, covers connecting and every request.
 */
#include "grpc/reflection.h"

#include <chrono>
#include <list>

#include <grpcpp/client_context.h>

#include "core/error.h"
#include "grpc/channel.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "grpc/status.h"

namespace zolvet::grpc_client {
namespace {

namespace reflection = ::grpc::reflection::v1alpha;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kReflectionService = "grpc.reflection.v1alpha.ServerReflection";

// The client context is given a wall-clock deadline here, while the limits are kept on the steady
// clock, so the remaining time is carried over.
std::chrono::system_clock::time_point wall(Clock::time_point deadline) {
    return std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                  deadline - Clock::now());
}

// One request on a stream of its own; answers every response until the
// server ends the stream. `refused` prefixes a failure before any answer.
std::vector<reflection::ServerReflectionResponse> ask(reflection::ServerReflection::Stub& stub,
                                                       const reflection::ServerReflectionRequest& request,
                                                       Clock::time_point deadline, const std::string& refused) {
    // A ClientContext serves a single call, so each request makes a new one; they all still end at
    // the same deadline.
    grpc::ClientContext context;
    context.set_deadline(wall(deadline));
    auto stream = stub.ServerReflectionInfo(&context);
    stream->Write(request);
    stream->WritesDone();
    std::vector<reflection::ServerReflectionResponse> answers;
    reflection::ServerReflectionResponse answer;
    while (stream->Read(&answer)) answers.push_back(answer);
    grpc::Status status = stream->Finish();
    if (status.ok()) return answers;
    // The clock is checked before the answers, so running out of time gives the timeout text even
    // if some responses had arrived.
    if (Clock::now() >= deadline) throw Error(timed_out(kReflectionLabel, kReflectionLimit));
    if (answers.empty()) throw Error(refused + status_text(status, context));
    throw Error("Reflection stream error: " + status_text(status, context));
}

// Adds what can be added: a file whose imports are not in the pool yet
// waits for them.
void add_ready_files(ProtoPool& pool, std::list<google::protobuf::FileDescriptorProto>& pending) {
    // Passes repeat until one adds nothing. With a needing b, b needing c, and the order a, b, c,
    // the first pass adds c, the second b and the third a. Files that still lack an import stay in
    // the list.
    bool progress = true;
    while (progress) {
        progress = false;
        for (auto it = pending.begin(); it != pending.end();) {
            if (pool.add(*it)) {
                it = pending.erase(it);
                progress = true;
            } else {
                ++it;
            }
        }
    }
}

}  // namespace

ProtoPool reflect_services(std::string_view address, bool use_tls, const std::optional<std::string>& service) {
    Clock::time_point deadline = Clock::now() + kReflectionLimit;
    auto channel = make_grpc_channel(address, use_tls);
    // Connecting gets its own shorter limit but never outlasts the whole; the message names
    // whichever limit applied.
    Clock::time_point connect_deadline = std::min(deadline, Clock::now() + kConnectLimit);
    wait_until_connected(*channel, connect_deadline,
                         connect_deadline == deadline ? timed_out(kReflectionLabel, kReflectionLimit)
                                                      : timed_out(kConnectLabel, kConnectLimit));
    auto stub = reflection::ServerReflection::NewStub(channel);

    std::vector<std::string> names;
    if (service) {
        names.push_back(*service);
    } else {
        reflection::ServerReflectionRequest request;
        request.set_host("");
        request.set_list_services("");
        for (const auto& answer : ask(*stub, request, deadline, "Reflection list_services failed: ")) {
            if (!answer.has_list_services_response()) continue;
            for (const auto& listed : answer.list_services_response().service()) {
                // The reflection service lists itself too, and is left out so that only the
                // server's other services are described.
                if (listed.name() != kReflectionService) names.push_back(listed.name());
            }
        }
    }

    ProtoPool pool;
    std::list<google::protobuf::FileDescriptorProto> pending;
    for (const auto& name : names) {
        reflection::ServerReflectionRequest request;
        request.set_host("");
        request.set_file_containing_symbol(name);
        for (const auto& answer : ask(*stub, request, deadline, "Reflection for '" + name + "' failed: ")) {
            // An answer without descriptors, such as an error response for an unknown symbol, is
            // passed over; the service is then absent from the pool and prepare_call reports it.
            if (!answer.has_file_descriptor_response()) continue;
            for (const auto& bytes : answer.file_descriptor_response().file_descriptor_proto()) {
                google::protobuf::FileDescriptorProto file;
                if (file.ParseFromString(bytes)) pending.push_back(std::move(file));
            }
        }
        // The pending list outlives each name, so a file waiting for an import can be completed by
        // what a later service brings. A file sent again for another service is built without harm
        // and leaves the list.
        add_ready_files(pool, pending);
    }
    return pool;
}

ProtoPool load_call_descriptors(const std::optional<std::string>& proto_path, std::string_view address, bool use_tls,
                                std::string_view service, const std::vector<std::filesystem::path>& own_dirs) {
    if (proto_path && !proto_path->empty()) return compile_user_proto_file(*proto_path, own_dirs);
    return reflect_services(address, use_tls, std::string(service));
}

}  // namespace zolvet::grpc_client
