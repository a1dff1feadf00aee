// Event-stream bodies from AI providers: the data lines read piece by piece
// are the ones read from the whole body at once, and every decoded text (a
// data line, a refusal decoded by any charset label) is valid UTF-8. The
// first byte chooses where the body is cut and which label decodes it.
#include <array>
#include <string>
#include <vector>

#include "core/utf8_check.h"
#include "fuzz/fuzz.h"
#include "net/http/charset.h"
#include "net/sse/data_lines.h"

namespace {

std::vector<std::string> data_lines(std::string_view body, std::size_t step) {
    zolvet::sse_stream::DataLineReader reader;
    std::vector<std::string> out;
    auto collect = [&out](std::string data) { out.push_back(std::move(data)); };
    for (std::size_t at = 0; at < body.size(); at += step) reader.feed(body.substr(at, step), collect);
    reader.finish(collect);
    return out;
}

constexpr std::array<std::string_view, 8> kLabels = {"",          "utf-16le", "utf-16be", "shift_jis",
                                                     "iso-2022-jp", "latin1",   "gbk",      "x-user-defined"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t step = data[0] % 7 + 1;
    const std::string_view body = zolvet::fuzz::as_text(data + 1, size - 1);
    const auto pieces = data_lines(body, step);
    FUZZ_CHECK(pieces == data_lines(body, body.size() + 1));
    for (const auto& line : pieces) FUZZ_CHECK(zolvet::is_valid_utf8(line));
    const std::string content_type = "text/event-stream; charset=" + std::string(kLabels[data[0] % kLabels.size()]);
    FUZZ_CHECK(zolvet::is_valid_utf8(zolvet::http::decode_body_text(body, content_type)));
    (void)zolvet::http::charset_parameter(body);
    return 0;
}
