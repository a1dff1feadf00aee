// The account storage's answer to an attachment upload: two bytes of status,
// then the body. It becomes the attachment's URL or one of the tool's
// refusals, whose message quotes at most the storage's own short sentence.
#include "fuzz/fuzz.h"
#include "mcp/tools/media_upload.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const long status = 100 + ((data[0] << 8) | data[1]) % 500;
    const std::string_view body = zolvet::fuzz::as_text(data + 2, size - 2);
    auto got = zolvet::mcp::read_storage_reply(status, body);
    if (auto* url = std::get_if<std::string>(&got)) {
        FUZZ_CHECK(status == 200 || status == 201);
        FUZZ_CHECK(!url->empty() && url->size() <= body.size());
        return 0;
    }
    const auto& error = std::get<zolvet::mcp::MediaToolError>(got);
    FUZZ_CHECK(!error.code.empty() && !error.message.empty());
    if (error.code == "storage_full") {
        FUZZ_CHECK(status == 402 || status == 413);
        FUZZ_CHECK(error.message.size() <= 199 + 100);
    } else {
        FUZZ_CHECK(error.message.size() < 100);
    }
    return 0;
}
