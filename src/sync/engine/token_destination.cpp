/*
 * Decides whether a URL may receive a bearer token and sets up the HTTP client accordingly. The
 * check lets curl parse the URL, reduces it to a lower-case scheme and a loopback flag, and throws
 * unless the pair is allowed; the routing step then takes that result and keeps loopback traffic
 * away from proxies.
 */
#include "sync/engine/token_destination.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "core/c_text.h"
#include "core/error.h"

namespace zolvet::sync {
namespace {

struct CurlUrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool is_loopback_host(std::string host) {
    host = lower(std::move(host));
    // An IPv6 host in a URL carries brackets, so "[::1]" becomes "::1" before the comparison.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host == "localhost" || host == "::1" || host == "0:0:0:0:0:0:0:1") return true;
    // 127.0.0.0/8 in dotted form.
    if (host.rfind("127.", 0) != 0) return false;
    int parts = 0;
    std::size_t start = 0;
    while (start <= host.size()) {
        std::size_t end = host.find('.', start);
        if (end == std::string::npos) end = host.size();
        std::string_view part(host.data() + start, end - start);
        if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), ::isdigit)) return false;
        // At most three digits get this far, so stoi cannot overflow or throw.
        if (std::stoi(std::string(part)) > 255) return false;
        ++parts;
        start = end + 1;
    }
    return parts == 4;
}

}  // namespace

TokenDestination check_token_destination(const std::string& url) {
    std::unique_ptr<CURLU, CurlUrlFree> parsed(curl_url());
    if (!parsed) throw Error("builder error: out of memory");
    CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, c_text(url, "builder error: URL"), 0);
    if (rc != CURLUE_OK) throw Error(fmt::format("builder error: {}", curl_url_strerror(rc)));
    char* scheme = nullptr;
    char* host = nullptr;
    TokenDestination out;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) out.scheme = lower(scheme);
    if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) out.loopback = is_loopback_host(host);
    // Both texts belong to curl and are released before the check below can throw; curl_free
    // accepts null.
    curl_free(scheme);
    curl_free(host);
    const bool allowed = out.scheme == "https" || (out.scheme == "http" && out.loopback);
    if (!allowed) throw Error("insecure base URL");
    return out;
}

void route_loopback_directly(http::HttpClient& client, const TokenDestination& destination) {
    if (!destination.loopback) return;
    // An explicit proxy choice that never applies to this scheme means
    // "directly, not even through the system's proxy".
    http::ProxyChoice direct;
    direct.scope = destination.scheme == "https" ? http::ProxyScope::HttpOnly : http::ProxyScope::HttpsOnly;
    client.proxy = std::move(direct);
}

}  // namespace zolvet::sync
