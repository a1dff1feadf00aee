// URL parsing throughput: parses every line of a file (plus href) and prints
// URLs per second, so bench/url_vs_node.py can set it beside Node's URL on
// the same input. Usage: url_parse_bench <file> [rounds]
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/whatwg_url.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: url_parse_bench <file> [rounds]\n");
        return 2;
    }
    std::vector<std::string> urls;
    std::ifstream in(argv[1]);
    for (std::string line; std::getline(in, line);) urls.push_back(line);
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 5;
    double best = 0;
    std::size_t total = 0;
    for (int r = 0; r < rounds; ++r) {
        auto start = std::chrono::steady_clock::now();
        for (const auto& u : urls) {
            auto parsed = zolvet::whatwg::parse_url(u);
            if (parsed) total += parsed->href().size();
        }
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = std::max(best, static_cast<double>(urls.size()) / seconds);
    }
    std::printf("%.0f\n", best);
    return total == 0;  // keeps the work observable
}
