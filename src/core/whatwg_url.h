// URLs as browsers read them: the WHATWG URL Standard's basic URL parser
// (without state override) and its serialiser, plus the
// application/x-www-form-urlencoded serialiser. Used wherever the program
// must read a URL the way the user's browser or a web peer would (vault item
// hosts, AI-key host checks, the tunnel, mail analysis, outgoing request
// URLs). Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zolvet::whatwg {

enum class HostKind { Domain, Ipv4, Ipv6, Opaque, Empty };

struct Host {
    HostKind kind = HostKind::Empty;
    std::string text;         // domain (ASCII) or opaque host, as serialised
    std::uint32_t ipv4 = 0;
    std::uint16_t ipv6[8] = {};

    // The host as it appears in an href: dotted IPv4, [compressed IPv6], text.
    std::string serialize() const;
};

struct Url {
    std::string scheme;
    std::string username;
    std::string password;
    std::optional<Host> host;
    std::optional<std::uint16_t> port;  // absent also when it is the scheme's default
    bool has_opaque_path = false;
    std::string opaque_path;            // when has_opaque_path
    std::vector<std::string> path;      // otherwise, its segments
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool special() const;
    std::string href() const;
    // The parts as the URL interface of a browser shows them.
    std::string hostname() const;       // "" without host; IPv6 in brackets
    std::string port_text() const;      // "" without port
    std::string pathname() const;
    std::string search() const;         // "" or "?" + query
    std::string hash() const;           // "" or "#" + fragment
    // href without the fragment: what goes on the wire.
    std::string href_without_fragment() const;
};

// Parses `input` against an optional base. nullopt when the Standard says
// failure. Input that is not UTF-8 is read with U+FFFD for invalid bytes.
std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);

// The default port of a special scheme; nullopt for others (and "file").
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Host parsing alone (the host part of an URL, without brackets removed):
// `special` selects domain rules, otherwise an opaque host.
std::optional<Host> parse_host(std::string_view input, bool special);

// name=value pairs joined with "&", each side percent-encoded with the
// form-urlencoded set and blanks written as "+".
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace zolvet::whatwg
