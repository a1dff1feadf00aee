// The relay's socket address: the URL the session connects to, which hosts
// may receive the account's token, and the wait between attempts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zolvet::tunnel {

inline constexpr std::string_view kInvalidSocketUrl = "invalid_socket_url";
inline constexpr std::string_view kInsecureSocketUrl = "insecure_socket_url";
inline constexpr std::string_view kUntrustedSocketUrl = "untrusted_socket_url";

struct SocketUrl {
    std::string url;    // set on success
    std::string error;  // one of the texts above, else empty
    bool ok() const { return error.empty(); }
};

// The WebSocket endpoint under `socket_url` with exactly the query
// token, client_id and vsn=2.0.0.
SocketUrl build_socket_url(std::string_view socket_url, std::string_view token, std::string_view client_id);

// Whether the token of the account signed in at `base_url` may travel to the
// host of `socket_url`: only to the base URL's own host or a host inside its
// registrable domain, and to a loopback host only from a loopback base URL.
bool relay_host_trusted(std::string_view socket_url, std::string_view base_url);

// 500 ms doubled per attempt, plus `random % 400` ms, at most 10 s.
std::chrono::milliseconds reconnect_delay(std::uint32_t attempt, std::uint64_t random);
std::chrono::milliseconds reconnect_delay(std::uint32_t attempt);

}  // namespace zolvet::tunnel
