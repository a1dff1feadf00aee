/*
 * Gathers what a call needs before it is sent. The descriptors come first, since the service, the
 * method and the encoding of the JSON request all depend on them; the call's own channel is
 * connected after that, so an unknown service or method fails without opening it.
 */
#include "grpc/prepare.h"

#include "core/error.h"
#include "grpc/address.h"
#include "grpc/channel.h"
#include "grpc/reflection.h"

namespace zolvet::grpc_client {

PreparedCall prepare_call(const GrpcCallArgs& args, const std::vector<std::filesystem::path>& own_dirs,
                          const LookupTexts& texts) {
    PreparedCall p;
    p.pool = load_call_descriptors(args.proto_path, args.address, args.use_tls, args.service, own_dirs);
    const auto* service = p.pool.find_service(args.service);
    if (!service) throw Error("Service '" + args.service + "'" + std::string(texts.service_suffix));
    const google::protobuf::MethodDescriptor* method = nullptr;
    for (int i = 0; i < service->method_count() && !method; ++i) {
        if (service->method(i)->name() == args.method) method = service->method(i);
    }
    if (!method) throw Error("Method '" + args.method + "'" + std::string(texts.method_infix) + args.service + "'");
    p.request = encode_request_json(*method->input_type(), args.request_json);
    // This descriptor belongs to p.pool, so it may be used only while that pool is alive.
    p.output = method->output_type();
    p.path = request_path(args.service, args.method);
    p.channel = connect_grpc_channel(args.address, args.use_tls);
    p.metadata = build_request_metadata(args.metadata);
    return p;
}

}  // namespace zolvet::grpc_client
