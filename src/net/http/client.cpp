/*
 * Turns the preferences of a request into an HttpClient value and answers the questions a transfer
 * asks of it later. build_http_client takes the host from the URL, settles the proxy, loads trust
 * and the client certificate, and then sets redirects and protocol. The certificate step must
 * precede the redirect step, because the domain of the chosen certificate limits where redirects
 * may go. proxy_applies and decide_redirect only read the finished settings, and bad settings end
 * the build with an Error.
 */
#include "net/http/client.h"

#include <fmt/format.h>

#include <cctype>

#include "core/app_identity.h"
#include "core/c_text.h"
#include "core/error.h"
#include "net/http/host_pattern.h"
#include "net/http/tls_file_cache.h"
#include "net/http/url.h"

namespace zolvet::http {
namespace {

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is needed: std::tolower is undefined for negative values, which
    // non-ASCII bytes can be in a plain char.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Splits at commas, semicolons and white space (ASCII and the Unicode
// spaces that appear in pasted text).
std::vector<std::string_view> no_proxy_pieces(std::string_view list) {
    static constexpr std::string_view kUnicodeSpaces[] = {
        "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
        "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
        "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    std::vector<std::string_view> out;
    std::size_t start = 0;
    std::size_t i = 0;
    // Closes the piece that runs from `start` to `end` and moves past the separator. Neighbouring
    // separators leave no empty pieces: in "a.com, b.com" the comma at 5 yields "a.com", and the
    // space at 6 finds end equal to start and adds nothing.
    auto cut = [&](std::size_t end, std::size_t skip) {
        if (end > start) out.push_back(list.substr(start, end - start));
        i = end + skip;
        start = i;
    };
    while (i < list.size()) {
        char c = list[i];
        if (c == ',' || c == ';' || c == ' ' || (c >= '\t' && c <= '\r')) {
            cut(i, 1);
            continue;
        }
        bool matched = false;
        for (std::string_view space : kUnicodeSpaces) {
            // Stepping byte by byte cannot match in the middle of a character, since each listed
            // sequence begins with a UTF-8 lead byte.
            if (list.substr(i).starts_with(space)) {
                cut(i, space.size());
                matched = true;
                break;
            }
        }
        if (!matched) ++i;
    }
    // The last piece has no separator after it, so the end of the list closes it.
    cut(list.size(), 0);
    return out;
}

std::optional<ProxyChoice> proxy_settings(const std::optional<ProxyConfig>& proxy, std::string_view host) {
    if (!proxy) return std::nullopt;
    bool bypassed = proxy->no_proxy && proxy_bypassed(host, *proxy->no_proxy);
    // These cases leave before the scheme and address are checked, so a faulty proxy entry raises
    // an error only for a request that would use it.
    if (!proxy->enabled || proxy->proxy_type == "system" || bypassed) return std::nullopt;

    const std::string scheme = lower_ascii(proxy->proxy_type);
    if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h") {
        throw Error(fmt::format("Failed to configure proxy: builder error: unknown proxy scheme \"{}\"",
                                proxy->proxy_type));
    }
    ProxyChoice choice;
    choice.url = fmt::format("{}://{}:{}", scheme, proxy->host, proxy->port);
    // The parser knows http and https; the SOCKS forms are checked as http.
    if (!parse_url(fmt::format("http://{}:{}", proxy->host, proxy->port))) {
        throw Error(fmt::format("Failed to configure proxy: builder error: invalid proxy address \"{}\"", choice.url));
    }
    if (proxy->proxy_type == "socks5") {
        choice.scope = ProxyScope::All;
    } else if (proxy->proxy_type == "https") {
        choice.scope = ProxyScope::HttpsOnly;
    } else {
        choice.scope = ProxyScope::HttpOnly;
    }
    // Runs even when the credentials would go unused below, for example a password without a user
    // name.
    if ((proxy->username && holds_nul(*proxy->username)) || (proxy->password && holds_nul(*proxy->password))) {
        throw Error("Failed to configure proxy: builder error: " + nul_refusal("proxy credentials"));
    }
    // Credentials are taken as a pair: without a password, or with an empty user name, neither is
    // set. An empty password is accepted.
    if (proxy->username && !proxy->username->empty() && proxy->password) {
        choice.username = proxy->username;
        choice.password = proxy->password;
    }
    return choice;
}

// Trust, verification and the client certificate chosen by host. Answers the
// chosen certificate's domain, which binds the redirect policy.
std::optional<std::string> load_client_certificate(HttpClient& client, const TlsConfig& tls, std::string_view host) {
    if (!tls.verify_ssl) client.accept_invalid_certs = true;
    for (const auto& path : tls.ca_certs) {
        // These roots are added for every host; only the client certificates below are matched
        // against it.
        for (auto& cert : trusted_roots_of_file(path)) client.extra_roots.push_back(std::move(cert));
    }
    for (const auto& entry : tls.client_certs) {
        // The first entry that matches decides, so the order of the list matters. Entries for
        // other hosts are not opened, and their type is not checked.
        if (!host_matches_domain(host, entry.domain)) continue;
        if (entry.cert_type == "pfx") {
            client.identity = pkcs12_identity_of_file(entry.cert_path, entry.passphrase.value_or(""));
        } else if (entry.cert_type == "pem") {
            if (!entry.key_path) {
                read_whole_file(entry.cert_path);  // a missing certificate file is reported first
                throw Error("PEM cert requires key_path");
            }
            client.identity = pem_identity_of_files(entry.cert_path, *entry.key_path);
        } else {
            throw Error("Unknown cert type");
        }
        // The entry's own domain is returned, not the request's host, so redirects may reach
        // whatever that domain matches.
        return entry.domain;
    }
    return std::nullopt;
}

// Sets the redirect policy as well as the protocol. Turning redirects off takes precedence over
// the certificate's domain.
void parse_http_version(HttpClient& client, std::optional<bool> follow_redirects,
                        const std::optional<std::string>& http_version, const std::optional<std::string>& domain) {
    // An unset optional does not equal false, so only an explicit false stops redirects.
    if (follow_redirects == false) {
        client.redirects = RedirectMode::None;
    } else if (domain) {
        client.redirects = RedirectMode::WithinDomain;
        client.redirect_domain = *domain;
    } else {
        client.redirects = RedirectMode::Standard;
    }
    const std::string version = http_version.value_or("");
    if (version.empty() || version == "auto") {
        client.version = HttpVersion::Auto;
    } else if (version == "1.1") {
        client.version = HttpVersion::Http1Only;
    } else if (version == "2") {
        client.version = HttpVersion::Http2Only;
    } else {
        throw Error(fmt::format("Unsupported HTTP version \"{}\"", version));
    }
}

}  // namespace

bool proxy_bypassed(std::string_view host, std::string_view no_proxy) {
    std::string normalized = normalize_host(host);
    // With no usable host nothing is bypassed, not even by "*".
    if (normalized.empty()) return false;
    for (std::string_view piece : no_proxy_pieces(no_proxy)) {
        if (piece == "*") return true;
        if (host_matches_domain(normalized, piece)) return true;
    }
    return false;
}

bool proxy_applies(const ProxyChoice& proxy, std::string_view url_scheme) {
    switch (proxy.scope) {
        case ProxyScope::All:
            return true;
        case ProxyScope::HttpsOnly:
            return url_scheme == "https";
        case ProxyScope::HttpOnly:
            return url_scheme == "http";
    }
    // Reached only by a value outside the enumeration.
    return false;
}

RedirectDecision decide_redirect(const HttpClient& client, std::string_view target_host, std::size_t urls_requested) {
    if (client.redirects == RedirectMode::None) return RedirectDecision::Stop;
    // The domain is tested before the count, so a hop that leaves it gives Stop even when the
    // limit is also reached.
    if (client.redirects == RedirectMode::WithinDomain && !host_matches_domain(target_host, client.redirect_domain)) {
        return RedirectDecision::Stop;
    }
    // With the default limit of 10, nine URLs requested still allow a tenth, and ten give TooMany;
    // a chain thus has at most nine redirects.
    return urls_requested < client.max_redirect_urls ? RedirectDecision::Follow : RedirectDecision::TooMany;
}

HttpClient build_http_client(const HttpRequest& request) {
    const std::string host = url_host(request.url);
    HttpClient client;
    client.user_agent = fmt::format("{}/{}", kProductName, kAppVersion);
    // The user's own request follows a hop to plain http as curl does; its
    // credentials stay behind (see Transfer::follow_redirect).
    client.may_leave_https = true;
    // Outside the try block below, so proxy errors keep their own wording and do not gain the TLS
    // prefix.
    client.proxy = proxy_settings(request.proxy, host);
    std::optional<std::string> domain;
    if (request.tls) {
        try {
            domain = load_client_certificate(client, *request.tls, host);
        } catch (const Error& e) {
            throw Error("TLS configuration error: " + e.text());
        }
    }
    parse_http_version(client, request.follow_redirects, request.http_version, domain);
    return client;
}

}  // namespace zolvet::http
