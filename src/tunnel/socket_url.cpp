/*
 * Builds the relay's connection address, decides whether a relay host may receive the account's
 * token, and computes the pause between attempts. The functions share no state except a per-thread
 * random generator. build_socket_url() does not check the host against the account, so
 * relay_host_trusted() has to be asked before its result is used.
 */
#include "tunnel/socket_url.h"

#include <algorithm>
#include <optional>
#include <random>

#include "core/public_suffix/public_suffix.h"
#include "core/whatwg_url.h"
#include "core/white_space.h"

namespace zolvet::tunnel {
namespace {

bool is_loopback_name(std::string_view hostname) {
    return hostname == "localhost" || hostname == "127.0.0.1" || hostname == "[::1]" || hostname == "::1";
}

std::optional<whatwg::Url> parse_trimmed(std::string_view text) { return whatwg::parse_url(trim_white_space(text)); }

}  // namespace

SocketUrl build_socket_url(std::string_view socket_url, std::string_view token, std::string_view client_id) {
    auto url = parse_trimmed(socket_url);
    if (!url) return {{}, std::string(kInvalidSocketUrl)};
    const bool secure = url->scheme == "wss";
    const bool loopback_ws = url->scheme == "ws" && is_loopback_name(url->hostname());
    // Plain ws is allowed to this machine only, because the token travels in the query.
    if (!secure && !loopback_ws) return {{}, std::string(kInsecureSocketUrl)};
    if (!url->username.empty() || !url->password.empty()) return {{}, std::string(kInvalidSocketUrl)};

    std::string path = url->pathname();
    while (!path.empty() && path.back() == '/') path.pop_back();
    constexpr std::string_view kEnd = "/websocket";
    // The path "/socket/" becomes "/socket/websocket", an empty one becomes "/websocket", and one
    // already ending that way is kept.
    if (path.size() < kEnd.size() || path.compare(path.size() - kEnd.size(), kEnd.size(), kEnd) != 0) {
        path += kEnd;
    }
    url->path.clear();
    // Starts at 1 to skip the leading slash, which would otherwise yield an empty first segment.
    for (std::size_t start = 1; start <= path.size();) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        url->path.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    url->fragment.reset();
    url->query = whatwg::form_urlencode(
        {{"token", std::string(token)}, {"client_id", std::string(client_id)}, {"vsn", "2.0.0"}});
    return {url->href(), {}};
}

bool relay_host_trusted(std::string_view socket_url, std::string_view base_url) {
    auto relay = parse_trimmed(socket_url);
    auto base = parse_trimmed(base_url);
    if (!relay || !base || !relay->host || !base->host) return false;
    const std::string relay_host = relay->hostname();
    const std::string base_host = base->hostname();
    if (relay_host.empty() || base_host.empty()) return false;
    if (is_loopback_name(relay_host) && !is_loopback_name(base_host)) return false;
    if (relay_host == base_host) return true;
    auto domain = public_suffix::site_key(base_host);
    if (!domain) return false;
    if (relay_host == *domain) return true;
    // The added dot demands a label boundary: "notexample.com" does not pass for "example.com".
    // The size test rules out a host that is just a dot and the domain.
    return relay_host.size() > domain->size() + 1 && relay_host.ends_with("." + *domain);
}

std::chrono::milliseconds reconnect_delay(std::uint32_t attempt, std::uint64_t random) {
    // The shift is capped because shifting by 64 or more is undefined. Attempt 0 gives 500 to 899
    // ms and attempt 4 gives 8,000 to 8,399 ms; from attempt 5 on the base exceeds the limit, so
    // the result is a flat 10,000 ms.
    const std::uint64_t base = 500ull << std::min<std::uint32_t>(attempt, 6);
    return std::chrono::milliseconds(std::min<std::uint64_t>(base + random % 400, 10'000));
}

std::chrono::milliseconds reconnect_delay(std::uint32_t attempt) {
    thread_local std::mt19937_64 random{std::random_device{}()};
    return reconnect_delay(attempt, random());
}

}  // namespace zolvet::tunnel
