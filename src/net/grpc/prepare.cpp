/*
 * Gathers what a call needs in a fixed order: descriptors, service and method lookup, encoded
 * request, channel, metadata. The first step to fail ends the preparation with its error.
 */
#include "net/grpc/prepare.h"

#include "core/error.h"
#include "core/runtime.h"
#include "net/grpc/address.h"
#include "net/grpc/channel.h"
#include "net/grpc/reflection.h"

namespace zolvet::grpc_client {

boost::asio::awaitable<PreparedCall> prepare_call(Runtime& runtime, GrpcCallArgs args,
                                                  std::vector<std::filesystem::path> own_dirs, LookupTexts texts) {
    PreparedCall p;
    p.pool = co_await load_call_descriptors(runtime, args.proto_path, args.address, args.use_tls, args.service,
                                            std::move(own_dirs));
    const auto* service = p.pool.find_service(args.service);
    if (!service) throw Error("Service '" + args.service + "'" + std::string(texts.service_suffix));
    const google::protobuf::MethodDescriptor* method = nullptr;
    // Names are compared exactly, case included, and the loop stops at the first match.
    for (int i = 0; i < service->method_count() && !method; ++i) {
        if (service->method(i)->name() == args.method) method = service->method(i);
    }
    if (!method) throw Error("Method '" + args.method + "'" + std::string(texts.method_infix) + args.service + "'");
    // Encoded before the call's channel is opened, so malformed JSON fails without waiting for
    // that connection.
    p.request = encode_request_json(*method->input_type(), args.request_json);
    // Points into `p.pool`, so it is valid only while that pool lives; moving the PreparedCall
    // keeps it valid.
    p.output = method->output_type();
    p.path = request_path(args.service, args.method);
    p.channel = co_await connect_grpc_channel(runtime, args.address, args.use_tls);
    p.metadata = build_request_metadata(args.metadata);
    co_return p;
}

}  // namespace zolvet::grpc_client
