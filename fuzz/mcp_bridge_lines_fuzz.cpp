// The bridge's input lines: whatever way the input is cut into reads, the
// lines are the same, each is valid UTF-8 without a line feed, and the
// trimmed text is part of its line.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/utf8_check.h"
#include "fuzz/fuzz.h"
#include "mcp_bridge/line_reader.h"

namespace {

std::vector<std::string> lines_of(std::string_view input, std::size_t step) {
    std::size_t pos = 0;
    zolvet::mcp_bridge::LineReader reader([&](char* buffer, std::size_t size) -> ssize_t {
        std::size_t n = std::min({size, step, input.size() - pos});
        std::memcpy(buffer, input.data() + pos, n);
        pos += n;
        return static_cast<ssize_t>(n);
    });
    std::vector<std::string> out;
    while (auto line = reader.next()) out.push_back(std::move(*line));
    FUZZ_CHECK(!reader.next());
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t step = data[0] % 13 + 1;
    const std::string_view input = zolvet::fuzz::as_text(data + 1, size - 1);
    const auto lines = lines_of(input, step);
    FUZZ_CHECK(lines == lines_of(input, input.size() + 1));
    for (const auto& line : lines) {
        FUZZ_CHECK(zolvet::is_valid_utf8(line));
        FUZZ_CHECK(line.find('\n') == std::string::npos);
        std::string_view text = zolvet::mcp_bridge::message_text(line);
        FUZZ_CHECK(text.empty() || line.find(text) != std::string::npos);
    }
    return 0;
}
