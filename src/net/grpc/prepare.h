// What a call needs before it starts: the method's descriptors (from the
// .proto file or the server's reflection), the request encoded, the channel
// and the metadata. Compiles on the compile threads; reflection and
// connecting hold no thread while they wait.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <grpcpp/channel.h>

#include "net/grpc/descriptors.h"
#include "net/grpc/messages.h"
#include "net/grpc/unary.h"

namespace zolvet {
class Runtime;
}

namespace zolvet::grpc_client {

struct PreparedCall {
    ProtoPool pool;
    const google::protobuf::Descriptor* output = nullptr;
    std::string request;
    std::string path;
    std::shared_ptr<grpc::Channel> channel;
    RequestMetadata metadata;
};

// The wording of the two lookup failures, which unary calls and streams word
// apart: "Service '<s>'" + service_suffix, "Method '<m>'" + method_infix + "<s>'".
struct LookupTexts {
    std::string_view service_suffix;
    std::string_view method_infix;
};

// Throws Error with the lookup texts, or with the loaders' and encoder's own.
boost::asio::awaitable<PreparedCall> prepare_call(Runtime& runtime, GrpcCallArgs args,
                                                  std::vector<std::filesystem::path> own_dirs, LookupTexts texts);

}  // namespace zolvet::grpc_client
