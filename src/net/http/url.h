// URL handling on libcurl's parser, so that what we check is what libcurl
// connects to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zolvet::http {

struct UrlParts {
    std::string scheme;  // lower case
    std::string host;    // an IPv6 address keeps its brackets
    long port = 0;       // the explicit port, or the scheme's default
};

// nullopt when the text is not an absolute URL with a host.
std::optional<UrlParts> parse_url(std::string_view url);

// Whether two URLs name the same origin: scheme, host (as DNS compares it)
// and port, the scheme's default filled in. Credentials given for one
// origin go to that origin only.
bool same_origin(const UrlParts& a, const UrlParts& b);

// The host of `url`, or "" when it does not parse or has none.
std::string url_host(std::string_view url);

// The URL as libcurl serialises it: spaces and non-ASCII bytes percent-encoded.
std::optional<std::string> normalize_url(std::string_view url);

// What goes on the wire for the text a user typed: the URL as a browser
// serialises it (the WHATWG URL Standard: "%20", upper-case hex, the
// fragment left out). Text that is no URL by those rules comes back as it
// is, for libcurl to refuse with its own words.
std::string wire_url(std::string_view text);

// `location` resolved against `base` by the same rules; nullopt when that
// gives no URL.
std::optional<std::string> resolve_wire_url(std::string_view base, std::string_view location);

// libcurl's words for why `url` cannot be used, or nullopt when it can.
std::optional<std::string> url_problem(std::string_view url);

}  // namespace zolvet::http
