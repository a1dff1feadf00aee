// The bridge's command line and the check that keeps its token on this
// machine. Pure functions: the program's main thread calls them once.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace zolvet::mcp_bridge {

inline constexpr std::string_view kDefaultEndpoint = "http://127.0.0.1:8762/mcp";

struct BridgeArguments {
    bool help = false;  // "-h" or "--help" anywhere: nothing else counts
    std::string url = std::string(kDefaultEndpoint);
};

// The arguments after the program's name, left to right; only exact
// matches count, a trailing "--url" and "--url=x" are ignored.
BridgeArguments parse_bridge_arguments(std::span<const std::string> args);

// Three lines, each ended by a line feed; always names the default URL.
std::string usage_text();

// True for plain http:// to 127.0.0.1 or localhost (any letter case), with
// digits after a last ":" and no user information. Path, query and fragment
// are not looked at.
bool is_allowed_endpoint(std::string_view url);

// The Host header for an allowed URL: its authority in lower case. The URL
// itself is used as given; the endpoint compares Host byte for byte with
// the lower-case forms, so LOCALHOST in a URL would otherwise be refused.
std::string host_header_of(std::string_view url);

// The standard-error line of a refused --url, line feed included.
std::string endpoint_refusal_text(std::string_view url);

}  // namespace zolvet::mcp_bridge
