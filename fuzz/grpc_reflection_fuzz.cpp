// File descriptors as a reflection server sends them: any bytes are taken
// or skipped, files wait for their imports, and what is kept stays within
// the limits. The input is a run of chunks, each a two-byte big-endian
// length and that many bytes of one serialized FileDescriptorProto.
#include <cstdint>
#include <string>

#include <google/protobuf/stubs/logging.h>

#include "core/error.h"
#include "fuzz/fuzz.h"
#include "net/grpc/reflection.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        google::protobuf::SetLogHandler(nullptr);  // the pool's warnings are noise here
        return true;
    }();
    (void)quiet;
    const zolvet::grpc_client::ReflectionLimits limits{.services = 16, .files = 64, .bytes = 64 * 1024};
    zolvet::grpc_client::ProtoPool pool;
    zolvet::grpc_client::FileIntake intake(pool, limits);
    const std::string_view input = zolvet::fuzz::as_text(data, size);
    try {
        for (std::size_t at = 0; at + 2 <= input.size();) {
            std::size_t length = static_cast<std::uint8_t>(input[at]) << 8 | static_cast<std::uint8_t>(input[at + 1]);
            at += 2;
            std::string_view chunk = input.substr(at, length);
            at += chunk.size();
            intake.take(chunk);
        }
    } catch (const zolvet::Error& e) {
        FUZZ_CHECK(e.text() == "Reflection stream error: the server sent more than 64 files or 0 MiB of descriptors");
    }
    FUZZ_CHECK(pool.files.size() <= limits.files);
    return 0;
}
