// The reading of an agent command's output from an agent terminal's bytes:
// the first byte picks the read size, the rest is what the remote shell
// printed. The output never exceeds its limit, a result comes at most once,
// and finishing afterwards still answers within the limit.
#include "fuzz/fuzz.h"
#include "ssh/term/pty_capture.h"

using namespace zolvet::ssh;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t piece = data[0] % 16 + 1;
    std::string_view input = zolvet::fuzz::as_text(data + 1, size - 1);
    constexpr std::size_t kLimit = 64;
    MarkerPtyCapture capture(capture_start_mark("m"), capture_end_mark("m"), kLimit);
    int results = 0;
    for (std::size_t i = 0; i < input.size(); i += piece) {
        if (auto got = capture.feed(input.substr(i, piece))) {
            ++results;
            // Replacement characters may grow the text, at most three bytes per byte kept.
            FUZZ_CHECK(got->output.size() <= 3 * kLimit);
        }
    }
    FUZZ_CHECK(results <= 1);
    FUZZ_CHECK(capture.finish(-1).output.size() <= 3 * kLimit);
    return 0;
}
