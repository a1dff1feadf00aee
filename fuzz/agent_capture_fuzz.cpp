// The reading of an agent command's output from an agent terminal's bytes:
// the first byte picks the read size, the rest is what the remote shell
// printed. The output never exceeds its limit, a result comes at most once,
// and finishing afterwards answers the same result.
#include "fuzz/fuzz.h"
#include "mcp/guard/capture.h"

using namespace zolvet::mcp::guard;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t piece = data[0] % 16 + 1;
    std::string_view input = zolvet::fuzz::as_text(data + 1, size - 1);
    constexpr std::size_t kLimit = 64;
    AgentPtyCapture capture("m", kLimit);
    std::optional<zolvet::ssh::CapturedCommand> result;
    for (std::size_t i = 0; i < input.size(); i += piece) {
        if (auto got = capture.feed(input.substr(i, piece))) {
            FUZZ_CHECK(!result);
            result = got;
            // Replacement characters may grow the text, at most three bytes per byte kept.
            FUZZ_CHECK(got->output.size() <= 3 * kLimit);
        }
    }
    zolvet::ssh::CapturedCommand finished = capture.finish(-7);
    FUZZ_CHECK(finished.output.size() <= 3 * kLimit);
    if (result) FUZZ_CHECK(finished.output == result->output && finished.exit_code == result->exit_code);
    return 0;
}
