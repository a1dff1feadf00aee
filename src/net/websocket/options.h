// The options of one WebSocket connection as the interface passes them
// (`options` of ws_connect): an object, or an array of up to three values in
// the order verifyCertificate, handshakeTimeoutMs, maxMessageSizeMb.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/args.h"

namespace zolvet::ws_client {

struct WsOptions {
    std::optional<bool> verify_certificate;  // null or absent: check certificates
    std::uint64_t handshake_timeout_ms = 0;  // 0: 30 s
    std::uint64_t max_message_size_mb = 0;   // 0: the defaults below

    bool verifies_certificate() const { return verify_certificate.value_or(true); }
    std::chrono::milliseconds handshake_limit() const;
    std::uint64_t max_message_bytes() const;  // 64 MiB by default
    std::uint64_t max_frame_bytes() const;    // 16 MiB by default
};

// Header fields of a request in the order the interface wrote them.
struct HeaderFields {
    std::vector<std::pair<std::string, std::string>> fields;
};

}  // namespace zolvet::ws_client

namespace zolvet::lib {

template <>
struct ArgDecoder<ws_client::WsOptions> {
    static ws_client::WsOptions decode(const Json& v);
};

template <>
struct ArgDecoder<ws_client::HeaderFields> {
    static ws_client::HeaderFields decode(const Json& v);
};

}  // namespace zolvet::lib
