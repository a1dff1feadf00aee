// .proto files picked by the user: any text compiles or fails with one of the
// compiler's two texts, and a compiled file always yields a schema.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <google/protobuf/stubs/logging.h>

#include "core/error.h"
#include "fuzz/fuzz.h"
#include "net/grpc/descriptors.h"
#include "net/grpc/schema.h"

namespace {

const std::filesystem::path& input_file() {
    static const std::filesystem::path path = [] {
        auto dir = std::filesystem::temp_directory_path() / ("zolvet-proto-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        google::protobuf::SetLogHandler(nullptr);  // the compiler's warnings are noise here
        return dir / "input.proto";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = zolvet::fuzz::as_text(data, size);
    {
        std::ofstream out(input_file(), std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    try {
        auto pool = zolvet::grpc_client::compile_proto_file(input_file().string());
        auto schema = zolvet::grpc_client::build_proto_schema(pool);
        FUZZ_CHECK(schema.contains("services") && schema.contains("message_schemas"));
    } catch (const zolvet::Error& e) {
        const std::string& message = e.text();
        FUZZ_CHECK(message.starts_with("Failed to compile .proto file: ") ||
                   message.starts_with("Failed to build descriptor pool: "));
    }
    return 0;
}
