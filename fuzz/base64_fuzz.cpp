// Strict Base64: a text that decodes is the canonical encoding of what it
// decodes to, in every alphabet and padding mode.
#include "core/base64.h"
#include "fuzz/fuzz.h"

using zolvet::Base64Alphabet;
using zolvet::Base64Padding;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = zolvet::fuzz::as_text(data, size);
    for (auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::UrlSafe}) {
        for (auto padding : {Base64Padding::Required, Base64Padding::None}) {
            auto bytes = zolvet::decode_base64(text, alphabet, padding);
            if (bytes) FUZZ_CHECK(zolvet::encode_base64(*bytes, alphabet, padding) == text);
        }
    }
    return 0;
}
