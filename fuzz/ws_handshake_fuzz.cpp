// The WebSocket URL and header fields the interface passes to ws_connect:
// any text is a request or one of our errors, and an accepted request's
// fields carry no byte that could end or split a header line.
#include "core/error.h"
#include "fuzz/fuzz.h"
#include "net/websocket/handshake_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = zolvet::fuzz::as_text(data, size);
    // "url\x01name\x01value": the URL, then one header field.
    const std::size_t first = text.find('\x01');
    const std::string_view url = text.substr(0, first);
    zolvet::ws_client::HeaderFields headers;
    if (first != std::string_view::npos) {
        std::string_view rest = text.substr(first + 1);
        const std::size_t second = rest.find('\x01');
        headers.fields.emplace_back(rest.substr(0, second),
                                    second == std::string_view::npos ? std::string_view() : rest.substr(second + 1));
    }
    try {
        auto request = zolvet::ws_client::ws_handshake_request(url, headers);
        FUZZ_CHECK(!request.target.empty() && request.target.front() == '/');
        for (const auto& [name, value] : request.user_fields) {
            FUZZ_CHECK(!name.empty() && name.find_first_of(":\r\n ") == std::string::npos);
            FUZZ_CHECK(value.find_first_of("\r\n") == std::string::npos);
        }
    } catch (const zolvet::Error&) {
    }
    return 0;
}
