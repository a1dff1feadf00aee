#include "ssh/term/input_pacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace zolvet::ssh {
namespace {

using namespace std::chrono_literals;

// OpenSSH's server and the terminal it writes into, a millisecond at a
// time: the server writes all it holds, the terminal takes what room it has
// in 512-byte steps, a write that begins with a carriage return is not
// reported, and the program on the terminal reads `drain` bytes each
// millisecond.
struct Outcome {
    std::chrono::milliseconds took{0};
    std::size_t most_held = 0;  // the most input the server held at once
};

Outcome deliver(const std::string& input, std::size_t drain) {
    constexpr std::size_t kTerminalRoom = 4'096;
    InputPacer pacer;
    auto now = InputPacer::Clock::time_point{} + 1h;
    const auto began = now;
    pacer.start(now, 0);
    std::uint64_t reported = 0;
    std::size_t sent = 0, written = 0, held = 0;
    Outcome out;
    while (written < input.size() && now - began < 60s) {
        while (sent < input.size()) {
            std::uint64_t allowed = pacer.allowance(now, reported);
            if (allowed == 0) break;
            std::size_t n = input_piece_length(std::string_view(input).substr(sent),
                                               static_cast<std::size_t>(std::min<std::uint64_t>(8'192, allowed)));
            sent += n;
            pacer.sent(now, n, reported);
        }
        out.most_held = std::max(out.most_held, sent - written);
        std::size_t room = (kTerminalRoom - held) / 512 * 512;
        std::size_t n = std::min(sent - written, room);
        if (n > 0) {
            if (input[written] != '\r') reported += n;
            written += n;
            held += n;
        }
        held -= std::min(held, drain);
        now += 1ms;
    }
    EXPECT_EQ(written, input.size());
    out.took = std::chrono::duration_cast<std::chrono::milliseconds>(now - began);
    return out;
}

std::string lines(std::size_t total, std::size_t length, bool cr_first) {
    std::string line(length - 1, 'a');
    line.insert(cr_first ? line.begin() : line.end(), '\r');
    std::string out;
    while (out.size() < total) out += line;
    return out;
}

// Whatever the server leaves unreported, the input goes on at the reader's
// pace, and the server never holds much more than the limit.
TEST(SshTermInputPacer, UnreportedWritesNeitherStallNorPileUp) {
    struct Case {
        const char* name;
        std::string input;
        std::size_t drain;
    };
    const Case cases[] = {
        // Every write after the first begins at a line's carriage return.
        {"lines of 64 beginning with CR", lines(64 * 1024, 64, true), 512},
        {"lines of 1000 beginning with CR", lines(64 * 1024, 1000, true), 512},
        // The first write is reported, so the server is known to report.
        {"a reported line, then lines beginning with CR", lines(1'024, 64, false) + lines(64 * 1024, 64, true), 512},
        {"lines of 64 ending with CR", lines(64 * 1024, 64, false), 512},
        {"lines of 64 beginning with CR, slow reader", lines(64 * 1024, 64, true), 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome got = deliver(c.input, c.drain);
        // At the reader's pace the input takes input/drain ms; a quiet
        // wait or the first report's wait would add seconds.
        auto pace = std::chrono::milliseconds(c.input.size() / c.drain);
        EXPECT_LT(got.took, pace + 1s) << got.took.count();
        EXPECT_LE(got.most_held, InputPacer::kUnreportedLimit + kCarriageReturnCarry + 64);
    }
}

}  // namespace
}  // namespace zolvet::ssh
