// What a gRPC server sends us: a reflection answer carrying descriptor files
// (any bytes, files that import each other in any order or never arrive,
// altered copies of the well-known types), then the messages of a call. The
// files taken make a pool whose schema writes as JSON, and a message of any
// type of that pool decodes to one JSON text in UTF-8, or fails with one of
// our errors, in bounded time.
// Input: two bytes giving the length of a ServerReflectionResponse, the
// response, then the bytes of one message.
#include <google/protobuf/stubs/logging.h>

#include "core/error.h"
#include "core/json.h"
#include "core/utf8_check.h"
#include "fuzz/fuzz.h"
#include "grpc/reflection/v1alpha/reflection.pb.h"
#include "net/grpc/messages.h"
#include "net/grpc/reflection.h"
#include "net/grpc/schema.h"

namespace grpc_client = zolvet::grpc_client;
namespace pb = google::protobuf;

namespace {

constexpr int kMessageTypesDecoded = 8;

bool quiet_protobuf = [] {
    pb::SetLogHandler(nullptr);  // the pool's complaints about refused files are noise here
    return true;
}();

// Every message type of the file, nested ones included, up to the budget.
void collect_types(const pb::Descriptor* type, std::vector<const pb::Descriptor*>& out) {
    if (static_cast<int>(out.size()) >= kMessageTypesDecoded) return;
    out.push_back(type);
    for (int i = 0; i < type->nested_type_count(); ++i) collect_types(type->nested_type(i), out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)quiet_protobuf;
    if (size < 2) return 0;
    const std::size_t length = std::min<std::size_t>(data[0] | (std::size_t{data[1]} << 8), size - 2);
    grpc::reflection::v1alpha::ServerReflectionResponse answer;
    if (!answer.ParseFromArray(data + 2, static_cast<int>(length))) return 0;
    const std::string_view message = zolvet::fuzz::as_text(data + 2 + length, size - 2 - length);

    grpc_client::ProtoPool pool;
    grpc_client::FileIntake intake(pool, grpc_client::ReflectionLimits{});
    try {
        for (const auto& bytes : answer.file_descriptor_response().file_descriptor_proto()) intake.take(bytes);
    } catch (const zolvet::Error& e) {
        FUZZ_CHECK(e.text().starts_with("Reflection stream error: "));
    }

    const zolvet::Json schema = grpc_client::build_proto_schema(pool);
    FUZZ_CHECK(schema.contains("services") && schema.contains("message_schemas"));
    (void)schema.dump();  // throws on text that is not UTF-8

    std::vector<const pb::Descriptor*> types;
    for (const std::string& name : pool.files) {
        const pb::FileDescriptor* file = pool.pool->FindFileByName(name);
        FUZZ_CHECK(file != nullptr);
        for (int i = 0; i < file->message_type_count(); ++i) collect_types(file->message_type(i), types);
    }
    for (const pb::Descriptor* type : types) {
        try {
            const std::string json = grpc_client::decode_response_json(*type, message);
            // Lenient parse: descriptors may give two fields one JSON name.
            const bool parses = zolvet::Json::accept(json);
            if (!parses) std::fprintf(stderr, "%s as JSON: %s\n", type->full_name().c_str(), json.c_str());
            FUZZ_CHECK(parses);
        } catch (const zolvet::Error& e) {
            if (!zolvet::is_valid_utf8(e.text())) std::fprintf(stderr, "error: %s\n", e.text().c_str());
            FUZZ_CHECK(zolvet::is_valid_utf8(e.text()));
        }
    }
    return 0;
}
