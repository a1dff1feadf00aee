/*
 * Decodes the options and header fields of a connection from JSON and turns the raw numbers into
 * usable limits. Decoding stores the numbers as given; defaults and caps are applied when a limit
 * is asked for. Zero means "use the default", so an absent number and an explicit 0 act alike.
 */
#include "net/websocket/options.h"

#include <limits>

namespace zolvet::ws_client {
namespace {

constexpr std::uint64_t kMiB = 1'048'576;
constexpr std::uint64_t kDefaultMessageBytes = 64 * kMiB;
constexpr std::uint64_t kDefaultFrameBytes = 16 * kMiB;

// The largest count that fits is 2^44 - 1; 2^44 MiB would be 2^64 bytes and wrap to 0, so from
// there on the result is the maximum.
std::uint64_t saturating_mib(std::uint64_t count) {
    if (count > std::numeric_limits<std::uint64_t>::max() / kMiB) return std::numeric_limits<std::uint64_t>::max();
    return count * kMiB;
}

}  // namespace

std::chrono::milliseconds WsOptions::handshake_limit() const {
    if (handshake_timeout_ms == 0) return std::chrono::milliseconds(30'000);
    // Far beyond any real wait, and still representable as a duration.
    constexpr std::uint64_t kMax = std::uint64_t{1} << 52;
    // Without the cap, a value such as 2^64 - 1 would turn into -1 ms in the signed cast, a
    // deadline already past.
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(handshake_timeout_ms, kMax)));
}

std::uint64_t WsOptions::max_message_bytes() const {
    return max_message_size_mb == 0 ? kDefaultMessageBytes : saturating_mib(max_message_size_mb);
}

// A given size sets both limits: 32 allows 32 MiB for a message and for a single frame, while 0
// gives 64 MiB and 16 MiB.
std::uint64_t WsOptions::max_frame_bytes() const {
    return max_message_size_mb == 0 ? kDefaultFrameBytes : saturating_mib(max_message_size_mb);
}

}  // namespace zolvet::ws_client

namespace zolvet::lib {

ws_client::WsOptions ArgDecoder<ws_client::WsOptions>::decode(const Json& v) {
    ws_client::WsOptions options;
    if (v.is_array()) {
        if (v.size() > 3) {
            throw DecodeFailure(fmt::format("invalid length {}, expected struct WsOptions with 3 elements", v.size()));
        }
        // A shorter array leaves the remaining fields at their defaults: [false] turns off
        // certificate checks and changes nothing else.
        if (v.size() > 0) options.verify_certificate = ArgDecoder<std::optional<bool>>::decode(v[0]);
        if (v.size() > 1) options.handshake_timeout_ms = ArgDecoder<std::uint64_t>::decode(v[1]);
        if (v.size() > 2) options.max_message_size_mb = ArgDecoder<std::uint64_t>::decode(v[2]);
        return options;
    }
    RecordReader record(v, "struct WsOptions");
    options.verify_certificate = record.optional<bool>("verifyCertificate");
    // The two numbers may be absent, but null is not absent for them.
    auto number = [&v](std::string_view key) -> std::uint64_t {
        auto it = v.find(key);
        return it == v.end() ? 0 : ArgDecoder<std::uint64_t>::decode(*it);
    };
    options.handshake_timeout_ms = number("handshakeTimeoutMs");
    options.max_message_size_mb = number("maxMessageSizeMb");
    return options;
}

ws_client::HeaderFields ArgDecoder<ws_client::HeaderFields>::decode(const Json& v) {
    if (!v.is_object()) invalid_type(v, "a map");
    ws_client::HeaderFields headers;
    for (auto it = v.begin(); it != v.end(); ++it) {
        headers.fields.emplace_back(it.key(), ArgDecoder<std::string>::decode(it.value()));
    }
    return headers;
}

}  // namespace zolvet::lib
