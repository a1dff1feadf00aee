// The opening request of a WebSocket connection, checked before anything is
// sent: the URL must be a URI, and the user's header fields must be fields
// HTTP can carry. Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/websocket/options.h"

namespace zolvet::ws_client {

struct HandshakeRequest {
    std::string scheme;               // lower case; not checked here
    std::optional<std::string> host;  // as written (an IPv6 literal keeps its brackets); nullopt: none
    std::optional<std::uint16_t> port;  // the URL's explicit port
    std::string authority;            // host[:port], the Host field
    std::string target;               // path and query, "/" at least
    // The user's fields that go out beside the client's own, trimmed, in order.
    std::vector<std::pair<std::string, std::string>> user_fields;
};

// Throws Error with "Invalid WebSocket URL: ...", "Invalid header name: <name>"
// or "Invalid value for header <name>".
HandshakeRequest ws_handshake_request(std::string_view url, const HeaderFields& headers);

}  // namespace zolvet::ws_client
