// Replies of the cloud service: a push or pull reply decodes or is refused
// with the decoder's own error, never anything else.
#include "core/json.h"
#include "fuzz/fuzz.h"
#include "sync/engine/wire_records.h"

namespace engine = zolvet::sync;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body = zolvet::fuzz::as_text(data, size);
    auto refused = [](auto&& decode) {
        try {
            decode();
        } catch (const engine::WireDecodeError&) {
        }
    };
    refused([&] { (void)engine::decode_push_response(body); });
    refused([&] { (void)engine::decode_pull_response(body); });
    refused([&] { (void)engine::decode_json_document(body); });
    return 0;
}
