// The client of the gRPC Server Reflection Protocol (v1alpha), on a
// connection of its own. It holds no thread while it waits: the streams run
// on gRPC's callback API and each answer is taken as it arrives.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <google/protobuf/descriptor.pb.h>

#include "net/grpc/descriptors.h"

namespace zolvet {
class Runtime;
}

namespace zolvet::grpc_client {

// What one reflection may keep: the services listed, and the files in the
// pool or waiting there for their imports.
struct ReflectionLimits {
    std::size_t services = 10'000;
    std::size_t files = 50'000;
    std::size_t bytes = 64u << 20;  // serialized descriptors
};

// Takes file descriptors as a server sends them: a file whose imports are
// all in the pool is added at once, and a file that waits for imports is
// added as soon as the last of them is. Linear in the files and their
// imports. Throws "Reflection stream error: ..." once more than the limits
// would be kept.
class FileIntake {
public:
    FileIntake(ProtoPool& pool, ReflectionLimits limits) : pool_(pool), limits_(limits) {}

    // One serialized FileDescriptorProto; one that does not decode, repeats
    // a file already taken, or that the pool refuses is skipped. Files of
    // package google.protobuf are our own copies of the well-known types,
    // whatever the server sent; others of that package are skipped.
    void take(std::string_view serialized);

private:
    void add_with_waiters(google::protobuf::FileDescriptorProto file);

    ProtoPool& pool_;
    ReflectionLimits limits_;
    std::size_t kept_files_ = 0;
    std::size_t kept_bytes_ = 0;
    std::unordered_map<std::string, google::protobuf::FileDescriptorProto> waiting_;  // by name
    std::unordered_map<std::string, std::size_t> missing_;                             // imports a waiting file lacks
    std::unordered_map<std::string, std::vector<std::string>> waiters_;                // import -> files waiting for it
};

// The descriptors the server sends for `service`, or for every service it
// lists when none is given, all within 20 s ("Server reflection timed out
// after 20 s").
boost::asio::awaitable<ProtoPool> reflect_services(Runtime& runtime, std::string address, bool use_tls,
                                                   std::optional<std::string> service,
                                                   ReflectionLimits limits = {});

// The pool a call uses: the .proto file when `proto_path` is given and not
// empty (and not inside the program's own folders), compiled on the compile
// threads, else reflection for the call's service.
boost::asio::awaitable<ProtoPool> load_call_descriptors(Runtime& runtime, std::optional<std::string> proto_path,
                                                        std::string address, bool use_tls, std::string service,
                                                        std::vector<std::filesystem::path> own_dirs);

}  // namespace zolvet::grpc_client
