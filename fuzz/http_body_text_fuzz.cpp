// Response bodies that arrive in pieces: decoding them piece by piece gives
// the same text as repairing the whole body at once, and the streaming
// validator agrees with the whole-text check. The first byte chooses where
// the body is cut.
#include "core/utf8.h"
#include "core/utf8_check.h"
#include "fuzz/fuzz.h"
#include "net/http/response.h"
#include "net/http/utf8_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t step = data[0] % 7 + 1;
    const std::string_view body = zolvet::fuzz::as_text(data + 1, size - 1);
    std::string pending, decoded;
    zolvet::http::Utf8Validator validator;
    for (std::size_t at = 0; at < body.size(); at += step) {
        std::string_view piece = body.substr(at, step);
        validator.feed(piece);
        pending.append(piece);
        pending.erase(0, zolvet::http::utf8_decode_available(pending, decoded));
    }
    decoded += zolvet::utf8_lossy(pending);
    FUZZ_CHECK(decoded == zolvet::utf8_lossy(body));
    FUZZ_CHECK(validator.valid() == zolvet::is_valid_utf8(body));
    (void)zolvet::http::is_binary_media_type(body);
    return 0;
}
