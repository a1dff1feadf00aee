// The HTTP client of one send_http_request call, built from the request's
// preferences: user agent, proxy, TLS trust and client identity, redirect
// policy and protocol. Built anew for every call and dropped with it, so no
// connection, cookie or certificate is shared between calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http/records.h"
#include "net/http/tls_identity.h"

namespace zolvet::http {

// Which requests go through an explicit proxy, by the URL's scheme.
enum class ProxyScope { All, HttpsOnly, HttpOnly };

struct ProxyChoice {
    std::string url;  // scheme://host:port, scheme in lower case
    ProxyScope scope = ProxyScope::HttpOnly;
    std::optional<std::string> username;  // basic authentication when set
    std::optional<std::string> password;
};

enum class RedirectMode { None, Standard, WithinDomain };
enum class HttpVersion { Auto, Http1Only, Http2Only };

// Redirects are followed while fewer than this many URLs were requested.
inline constexpr std::size_t kMaxRedirectUrls = 10;

struct HttpClient {
    // None: no User-Agent header at all.
    std::optional<std::string> user_agent;
    // None: the system's own connect timeout (within the total limit).
    std::optional<std::chrono::milliseconds> connect_timeout;
    // nullopt: the system's proxy settings (the proxy environment variables).
    std::optional<ProxyChoice> proxy;
    bool accept_invalid_certs = false;
    std::vector<X509Ptr> extra_roots;
    std::optional<ClientIdentity> identity;
    RedirectMode redirects = RedirectMode::Standard;
    std::string redirect_domain;  // for RedirectMode::WithinDomain
    HttpVersion version = HttpVersion::Auto;
    // false: no Accept-Encoding is sent and bodies arrive as the server sent them.
    bool decompress = true;
    // Redirects are followed while fewer than this many URLs were requested.
    std::size_t max_redirect_urls = kMaxRedirectUrls;
    // A redirect to anything but https ends the transfer before the hop.
    bool https_redirects_only = false;
    // A redirect from https to plain http is followed only when the caller
    // opts in (the user's own requests, as curl does); the hop never
    // carries the request's credentials. Otherwise it ends the transfer.
    bool may_leave_https = false;
    // TCP keep-alive probes after this much idle time (and then at this
    // interval); none: the system's default (off).
    std::optional<std::chrono::seconds> tcp_keepalive;
};

// Throws Error with "Failed to configure proxy: ...", "TLS configuration
// error: ..." or "Unsupported HTTP version \"...\"".
HttpClient build_http_client(const HttpRequest& request);

// Whether a request with this URL scheme goes through the explicit proxy.
bool proxy_applies(const ProxyChoice& proxy, std::string_view url_scheme);

// True when `no_proxy` lists a piece that bypasses `host`.
bool proxy_bypassed(std::string_view host, std::string_view no_proxy);

enum class RedirectDecision { Follow, Stop, TooMany };
// `urls_requested` counts the URLs of the chain so far, the first included.
RedirectDecision decide_redirect(const HttpClient& client, std::string_view target_host, std::size_t urls_requested);

}  // namespace zolvet::http
