// The relay's request events as the dispatcher reads them: any text as a
// frame whose event and payload go to dispatch_relay_event ("req_start"
// with its header list and path, "req_chunk", "ack", "req_end",
// "req_cancel"). Nothing crashes; every reply is a res_error or an ack
// whose rid is a 1 to 128 byte text; requests in flight stay within 256.
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>

#include "core/json.h"
#include "fuzz/fuzz.h"
#include "tunnel/channel.h"
#include "tunnel/relay.h"

using namespace zolvet;
using namespace zolvet::tunnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    boost::asio::io_context io;  // never run: no local call is made
    auto outgoing = std::make_shared<RelayOutgoing>();
    auto shared = std::make_shared<RelayShared>(io, 1, outgoing, [](const LogLine&) {});
    // One text may hold several frames, one per line.
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        if (auto frame = parse_relay_frame(text.substr(start, end - start), "tunnel:t")) {
            shared->dispatch_relay_event(frame->event, frame->payload);
        }
        start = end + 1;
    }
    FUZZ_CHECK(shared->in_flight() <= kMaxInFlight);
    while (auto item = outgoing->pop()) {
        FUZZ_CHECK(item->event == "res_error" || item->event == "ack");
        // Only response parts come pre-written; these carry their value.
        FUZZ_CHECK(item->payload_text.empty() && item->payload_written.empty());
        const Json& rid = item->payload["rid"];
        FUZZ_CHECK(rid.is_string() && !rid.get_ref<const std::string&>().empty() &&
                   rid.get_ref<const std::string&>().size() <= 128);
    }
    shared->abort_all_requests();
    return 0;
}
