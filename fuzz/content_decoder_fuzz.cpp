// Encoded response bodies as a server may send them: whatever the bytes,
// decoding never hands over more than the room it was given, ends, and
// fails only with its own error. The first byte chooses the encodings, how
// the body is cut and how much room the reader makes.
#include "fuzz/fuzz.h"
#include "net/http/content_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const char* const kEncodings[] = {"gzip", "deflate", "br", "gzip, br", "br, deflate, gzip"};
    const std::uint8_t choice = data[0];
    const std::string_view body = zolvet::fuzz::as_text(data + 1, size - 1);
    const std::size_t step = (choice >> 3 & 7) * 97 + 1;
    const std::size_t room = (choice >> 6 & 3) * 4000 + 1;
    // A bomb may stand for far more than any test needs to see.
    constexpr std::size_t kEnough = 8u << 20;
    try {
        auto decoder = zolvet::http::ContentDecoder::for_encodings({kEncodings[choice % 5]});
        FUZZ_CHECK(decoder != nullptr);
        std::size_t total = 0;
        for (std::size_t at = 0; at < body.size() && total < kEnough; at += step) {
            decoder->add_input(body.substr(at, step));
            while (decoder->has_pending() && total < kEnough) {
                std::vector<std::string> out;
                decoder->decode(room, out);
                std::size_t produced = 0;
                for (const auto& piece : out) produced += piece.size();
                FUZZ_CHECK(produced <= room);
                if (produced == 0) break;
                total += produced;
            }
        }
        if (total < kEnough && !decoder->has_pending()) decoder->finish();
    } catch (const zolvet::http::DecodeError&) {
    }
    return 0;
}
