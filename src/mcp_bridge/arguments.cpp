/*
 * Reads the bridge's command line and decides which endpoint URLs it accepts. Parsing only stores
 * the URL, so is_allowed_endpoint has to be asked separately before the URL is used;
 * endpoint_refusal_text words the refusal. host_header_of assumes a URL that has passed that test
 * and doesn't judge it again.
 */
#include "mcp_bridge/arguments.h"

namespace zolvet::mcp_bridge {

BridgeArguments parse_bridge_arguments(std::span<const std::string> args) {
    BridgeArguments out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-h" || arg == "--help") {
            out.help = true;
            return out;
        }
        // The next argument is taken as the value whatever it looks like, and a later --url
        // replaces an earlier one.
        if (arg == "--url" && i + 1 < args.size()) {
            out.url = args[++i];
        }
    }
    return out;
}

std::string usage_text() {
    std::string out = "zolvet-mcp-bridge [--url ";
    out += kDefaultEndpoint;
    out += "]\n";
    out += "Reads one JSON-RPC message per line on stdin and forwards it to Zolvet's local MCP endpoint.\n";
    out += "The access token is read from ZOLVET_MCP_TOKEN and is only ever sent to 127.0.0.1 / localhost.\n";
    return out;
}

bool is_allowed_endpoint(std::string_view url) {
    constexpr std::string_view kScheme = "http://";
    if (!url.starts_with(kScheme)) return false;
    std::string_view rest = url.substr(kScheme.size());
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
    std::string_view host = authority;
    // The port is optional, but a colon must be followed by digits only: "localhost" and
    // "localhost:8080" go on, "localhost:" and "localhost:80a" don't.
    if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        std::string_view port = authority.substr(colon + 1);
        if (port.empty()) return false;
        for (char c : port) {
            if (c < '0' || c > '9') return false;
        }
        host = authority.substr(0, colon);
    }
    std::string lowered(host);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // Compares the whole host, so "localhost.other" fails where a prefix test would let it
    // through.
    return lowered == "127.0.0.1" || lowered == "localhost";
}

std::string host_header_of(std::string_view url) {
    constexpr std::string_view kScheme = "http://";
    std::string_view rest = url.starts_with(kScheme) ? url.substr(kScheme.size()) : url;
    std::string host(rest.substr(0, rest.find_first_of("/?#")));
    for (char& c : host) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return host;
}

std::string endpoint_refusal_text(std::string_view url) {
    std::string out = "zolvet-mcp-bridge: refusing --url ";
    out += url;
    out += ": only http://127.0.0.1 and http://localhost are allowed. The access token is never sent anywhere "
           "else.\n";
    return out;
}

}  // namespace zolvet::mcp_bridge
