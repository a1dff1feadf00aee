// Descriptor pools for calls whose message types are known only at run time:
// compiled here from a .proto file on disk, or filled by server reflection
// (reflection.h). A pool belongs to the one command that built it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>

namespace zolvet::grpc_client {

// A pool and the names of its files in the order they were added, which is
// the order the schema lists services in (the pool itself cannot be walked).
struct ProtoPool {
    std::unique_ptr<google::protobuf::DescriptorPool> pool = std::make_unique<google::protobuf::DescriptorPool>();
    std::vector<std::string> files;

    // Adds one file; false (and nothing added) when the pool refuses it.
    bool add(const google::protobuf::FileDescriptorProto& file, std::string* problem = nullptr);
    // The service of that full name, or nullptr.
    const google::protobuf::ServiceDescriptor* find_service(std::string_view full_name) const;
};

// Compiles the file with its folder as the only import root, the standard
// well-known types built in, and copies it with everything it imports into a
// new pool. A file (the picked one or an import) whose brackets nest more
// than 100 deep is refused before the parser sees it. Fails with "Failed to
// compile .proto file: ..." or "Failed to build descriptor pool: ...".
// Reads the disk and recurses per import: commands run it on the compile
// threads (compile_pool.h).
ProtoPool compile_proto_file(std::string_view path);

// compile_proto_file for a path named by the user: refused with "app_owned:
// ..." when it resolves into one of the program's own folders, whose files
// the compiler's messages would quote.
ProtoPool compile_user_proto_file(std::string_view path, const std::vector<std::filesystem::path>& own_dirs);

}  // namespace zolvet::grpc_client
