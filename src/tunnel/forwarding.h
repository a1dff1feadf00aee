// What a relayed request becomes on the local port: the checks of its path,
// query and method, the forwarded headers and the local URL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zolvet::tunnel {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t kMaxForwardedHeaders = 200;
inline constexpr std::size_t kMaxPathBytes = 8192;
inline constexpr std::size_t kMaxQueryBytes = 16384;

bool is_hop_by_hop(std::string_view lower_name);

// The relay's headers as the local program gets them: hop-by-hop names and
// the names a "connection" header lists left out, "host" set to the local
// port with the original kept in x-forwarded-host, x-forwarded-proto https.
HeaderPairs build_forwarded_headers(std::uint16_t port, const HeaderPairs& headers, bool has_body);

// "http://127.0.0.1:<port><target>" (or [::1]) parsed; a target that would
// leave the chosen loopback address and port is refused.
struct LocalTarget {
    std::string url;     // set on success
    std::string reason;  // "bad_path" or "absolute_uri_refused"
};
LocalTarget local_target_url(bool ipv6, std::uint16_t port, std::string_view target);

// The request target from the relay's path and query, or a refusal reason
// ("bad_path", "absolute_uri_refused", "bad_query").
struct RequestTarget {
    std::string target;
    std::string reason;
};
RequestTarget request_target(std::string_view path, const std::optional<std::string>& query);

// A method name as sent upstream (ASCII letters upper-cased), or none for an
// invalid name or CONNECT.
std::optional<std::string> relayable_method(std::string_view method);

// A header the HTTP layer can send: a token name and a value without
// control bytes other than the tab.
bool sendable_header(std::string_view name, std::string_view value);

}  // namespace zolvet::tunnel
