// Header values of the bridge: always printable ASCII, and decoding an
// encoded value the way the endpoint does gives back the text.
#include <string>

#include "core/base64.h"
#include "fuzz/fuzz.h"
#include "mcp_bridge/header_value.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = zolvet::fuzz::as_text(data, size);
    const std::string value = zolvet::mcp_bridge::encode_header_value(text);
    for (char c : value) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F);
    const bool encoded = value.size() >= 9 && value.starts_with("=?base64?") && value.ends_with("?=");
    if (!encoded) {
        FUZZ_CHECK(value == text);
        return 0;
    }
    auto decoded = zolvet::decode_base64(std::string_view(value).substr(9, value.size() - 11));
    FUZZ_CHECK(decoded && *decoded == text);
    return 0;
}
