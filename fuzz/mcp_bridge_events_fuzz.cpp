// The bridge's event-stream parser fed in pieces: the events are the same
// however the stream is cut, every event is valid UTF-8, and its output
// line never holds a line break.
#include <string>
#include <vector>

#include "core/utf8_check.h"
#include "fuzz/fuzz.h"
#include "mcp_bridge/event_stream.h"

namespace {

std::vector<std::string> events_of(std::string_view stream, std::size_t step) {
    zolvet::mcp_bridge::EventStreamParser parser;
    std::vector<std::string> out;
    for (std::size_t at = 0; at < stream.size(); at += step) {
        for (auto& event : parser.feed(stream.substr(at, step))) out.push_back(std::move(event));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t step = data[0] % 11 + 1;
    const std::string_view stream = zolvet::fuzz::as_text(data + 1, size - 1);
    const auto events = events_of(stream, step);
    FUZZ_CHECK(events == events_of(stream, stream.size() + 1));
    for (const auto& event : events) {
        FUZZ_CHECK(zolvet::is_valid_utf8(event));
        const std::string line = zolvet::mcp_bridge::event_output_text(event);
        FUZZ_CHECK(line.find('\n') == std::string::npos && line.find('\r') == std::string::npos);
        (void)zolvet::mcp_bridge::answers_message(line, 3);
    }
    return 0;
}
