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

// The host of `url`, or "" when it does not parse or has none.
std::string url_host(std::string_view url);

// `location` resolved against `base`; nullopt when that gives no usable URL.
std::optional<std::string> resolve_url(std::string_view base, std::string_view location);

// The URL as libcurl serialises it: spaces and non-ASCII bytes percent-encoded.
std::optional<std::string> normalize_url(std::string_view url);

// libcurl's words for why `url` cannot be used, or nullopt when it can.
std::optional<std::string> url_problem(std::string_view url);

}  // namespace zolvet::http
