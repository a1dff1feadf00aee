// Secret redaction of 1 MiB of hostile text beside 1 MiB of prose: the
// hostile text is made of near-misses that make every step find a candidate
// and refuse it (scheme words after a letter, vendor prefixes inside longer
// words, fixed-length keys followed by a letter, media attributes glued to a
// word, URLs without an "@"), so it shows what the Unicode edge checks and
// retries cost. Prints the best of several rounds for each.
//   mcp_redact_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mcp/redact.h"

namespace {

constexpr std::size_t kSize = 1 << 20;

std::string fill(std::string_view unit) {
    std::string text;
    text.reserve(kSize + unit.size());
    while (text.size() < kSize) text += unit;
    text.resize(kSize);
    return text;
}

double best_seconds(const std::string& text, int rounds, std::size_t& out_size) {
    double best = 1e9;
    for (int i = 0; i < rounds; ++i) {
        auto start = std::chrono::steady_clock::now();
        std::string redacted = zolvet::mcp::redact_secrets(text);
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
        out_size = redacted.size();
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const std::string prose = fill(
        "The service answers every request within the agreed time, and the team reviews the logs each morning "
        "before the stand-up; nothing in this paragraph looks like a credential, a key or a connection string. ");
    const std::string hostile = fill(
        "\u00e9Bearer abcdefghijkl xsk-abcdefghijklmnopqrstu AKIAABCDEFGHIJKLMNOPQ \u00e9data-enc-key\u00e9=1 "
        "data-encrypted postgres://user:pass/x mytoken=abc ghp_short xoxb-1 eyJabc.def.ghi "
        "\u00e9Basic dXNlcjpwYXNzd29yZA== AIza0123456789012345678901234567890123x ");
    std::size_t prose_out = 0;
    std::size_t hostile_out = 0;
    zolvet::mcp::redact_secrets("warm up: password=x");
    double prose_s = best_seconds(prose, rounds, prose_out);
    double hostile_s = best_seconds(hostile, rounds, hostile_out);
    std::printf("prose   1 MiB: %8.2f ms  %7.1f MiB/s  (out %zu bytes)\n", prose_s * 1e3, 1 / prose_s, prose_out);
    std::printf("hostile 1 MiB: %8.2f ms  %7.1f MiB/s  (out %zu bytes)\n", hostile_s * 1e3, 1 / hostile_s, hostile_out);
    std::printf("hostile / prose: %.2fx\n", hostile_s / prose_s);
    return 0;
}
