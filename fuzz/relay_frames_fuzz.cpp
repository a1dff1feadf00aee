// What a relay sends over the tunnel channel: any text, read as a frame on
// the tunnel's topic, then as a join reply, request id and expiry. Malformed
// input is ignored, never a crash; what is accepted holds together: a
// frame's payload written back by the client reads the same, a refusal
// always has a reason, an expiry from text is within the range of its
// fields, and a request id is 1 to 128 bytes.
#include <cstddef>
#include <cstdint>

#include "core/json.h"
#include "fuzz/fuzz.h"
#include "tunnel/channel.h"

using namespace zolvet;
using namespace zolvet::tunnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    if (auto expiry = parse_expires_at(Json(std::string(text)))) {
        // Years 0000-9999 with offsets of up to 99:59.
        FUZZ_CHECK(*expiry > -62'200'000'000 && *expiry < 253'500'000'000);
    }
    auto frame = parse_relay_frame(text, "tunnel:t");
    if (!frame) return 0;
    const std::string echoed = channel_frame(std::string("1"), 3, "tunnel:t", frame->event, frame->payload);
    auto again = parse_relay_frame(echoed, "tunnel:t");
    FUZZ_CHECK(again && again->event == frame->event && json_equal(again->payload, frame->payload));

    JoinReply reply = parse_join_reply(frame->payload);
    FUZZ_CHECK(reply.ok == reply.reason.empty());
    FUZZ_CHECK(!(reply.max_body_unlimited && reply.max_body_bytes));
    if (frame->payload.is_object()) {
        if (auto it = frame->payload.find("rid"); it != frame->payload.end()) {
            if (auto rid = request_id(*it)) FUZZ_CHECK(!rid->empty() && rid->size() <= 128);
        }
        if (auto it = frame->payload.find("expires_at"); it != frame->payload.end()) (void)parse_expires_at(*it);
    }
    return 0;
}
