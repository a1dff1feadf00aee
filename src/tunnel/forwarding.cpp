/*
 * Turns the relay's description of a request into what can be sent to a program on a loopback
 * port. The functions share no state. request_target joins a checked path and query,
 * local_target_url places such a target behind the loopback address and checks the parsed result,
 * and build_forwarded_headers rewrites the header list in two passes. A refusal comes back as a
 * reason text beside an empty result, or as none or false.
 */
#include "tunnel/forwarding.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "core/white_space.h"
#include "core/whatwg_url.h"

namespace zolvet::tunnel {
namespace {

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Only `a` is lower-cased, so `b` must already be lower case.
bool iequals(std::string_view a, std::string_view b) { return a.size() == b.size() && ascii_lower(a) == b; }

bool is_token_char(unsigned char c) {
    if (std::isalnum(c)) return true;
    constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
    return kExtra.find(static_cast<char>(c)) != std::string_view::npos;
}

// White space, control characters, "#" and "\" may not appear in a path or query.
bool text_allowed(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        std::size_t len = detail::decode_utf8_at(text, i, cp);
        // Where no character decodes, the single byte is tested by its own value and the loop
        // moves on by one: a lone 0x85 falls in the 0x7F to 0x9F range and is refused.
        if (len == 0) {
            cp = static_cast<unsigned char>(text[i]);
            len = 1;
        }
        if (is_white_space(cp) || cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || cp == '#' || cp == '\\') return false;
        i += len;
    }
    return true;
}

}  // namespace

bool is_hop_by_hop(std::string_view name) {
    constexpr std::array<std::string_view, 9> kNames = {"connection",   "keep-alive", "proxy-authenticate",
                                                         "proxy-authorization", "proxy-connection", "te",
                                                         "trailer",      "transfer-encoding", "upgrade"};
    // The comparison is exact, so "Connection" would not match: callers lower-case the name first.
    return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

HeaderPairs build_forwarded_headers(std::uint16_t port, const HeaderPairs& headers, bool has_body) {
    std::vector<std::string> listed;
    bool has_host = false;
    // The first pass reads the whole list, even past the cap below, because a "connection" header
    // may follow the headers it names. "close, X-Foo" lists "close" and "x-foo"; an empty piece,
    // as in "a,,b", is skipped.
    for (const auto& [name, value] : headers) {
        if (iequals(name, "host")) has_host = true;
        if (!iequals(name, "connection")) continue;
        std::string_view rest = value;
        while (true) {
            auto comma = rest.find(',');
            auto piece = trim_white_space(rest.substr(0, comma));
            if (!piece.empty()) listed.push_back(ascii_lower(piece));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    HeaderPairs out;
    std::optional<std::string> host;
    // The cap counts headers read, not headers kept. The entries added after the loop can bring
    // the result to 202 at most.
    const std::size_t count = std::min(headers.size(), kMaxForwardedHeaders);
    for (std::size_t i = 0; i < count; ++i) {
        std::string name = ascii_lower(headers[i].first);
        const std::string& value = headers[i].second;
        if (name == "host") {
            if (!host) host = value;
            continue;
        }
        if (is_hop_by_hop(name)) continue;
        if (std::find(listed.begin(), listed.end(), name) != listed.end()) continue;
        if (name == "content-length" && !has_body) continue;
        if (name == "x-forwarded-host" && has_host) continue;
        out.emplace_back(std::move(name), value);
    }
    out.emplace_back("host", "localhost:" + std::to_string(port));
    if (host) out.emplace_back("x-forwarded-host", *host);
    const bool has_proto =
        std::any_of(out.begin(), out.end(), [](const auto& h) { return h.first == "x-forwarded-proto"; });
    if (!has_proto) out.emplace_back("x-forwarded-proto", "https");
    return out;
}

LocalTarget local_target_url(bool ipv6, std::uint16_t port, std::string_view target) {
    const std::string address = ipv6 ? "[::1]" : "127.0.0.1";
    // The target is pasted in as text, so it could change the authority: "@other/" after port 3000
    // makes "other" the host and the address a user name, and "1/x" after port 300 makes the port
    // 3001. The comparisons below catch both.
    auto url = whatwg::parse_url("http://" + address + ":" + std::to_string(port) + std::string(target));
    if (!url) return {{}, "bad_path"};
    // The parser leaves out the scheme's default port, so a missing port means 80 and a local port
    // of 80 still compares equal.
    const std::uint16_t effective = url->port.value_or(80);
    if (url->scheme != "http" || url->hostname() != address || effective != port || !url->username.empty() ||
        !url->password.empty()) {
        return {{}, "absolute_uri_refused"};
    }
    return {url->href(), {}};
}

RequestTarget request_target(std::string_view path, const std::optional<std::string>& query) {
    if (path.empty() || path.size() > kMaxPathBytes) return {{}, "bad_path"};
    if (path.front() != '/' || path.starts_with("//")) return {{}, "absolute_uri_refused"};
    if (!text_allowed(path)) return {{}, "bad_path"};
    if (path.find('?') != std::string_view::npos) return {{}, "bad_path"};
    std::string target(path);
    if (query) {
        std::string_view q = *query;
        // One leading "?" is optional: "?a=1" and "a=1" both give "/x?a=1" for the path "/x". An
        // empty query or a lone "?" adds nothing.
        if (q.starts_with('?')) q.remove_prefix(1);
        if (!q.empty()) {
            if (q.size() > kMaxQueryBytes || !text_allowed(q)) return {{}, "bad_query"};
            target += '?';
            target += q;
        }
    }
    return {std::move(target), {}};
}

std::optional<std::string> relayable_method(std::string_view method) {
    if (method.empty()) return std::nullopt;
    std::string upper(method);
    for (char& c : upper) {
        if (!is_token_char(static_cast<unsigned char>(c))) return std::nullopt;
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // Compared after upper-casing, so "connect" is refused too.
    if (upper == "CONNECT") return std::nullopt;
    return upper;
}

bool sendable_header(std::string_view name, std::string_view value) {
    if (name.empty()) return false;
    for (char c : name) {
        if (!is_token_char(static_cast<unsigned char>(c))) return false;
    }
    for (char c : value) {
        // Without the cast, bytes from 128 up would be negative where char is signed, and would be
        // refused as control bytes.
        const auto b = static_cast<unsigned char>(c);
        if ((b < 32 && b != '\t') || b == 127) return false;
    }
    return true;
}

}  // namespace zolvet::tunnel
