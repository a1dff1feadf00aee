/*
 * Splits, compares, serialises and checks URLs. Parts, checks and normalize_url go through
 * parse_into, which refuses a NUL before libcurl sees the text, and get_part then copies each
 * result out of curl's memory. wire_url and resolve_wire_url use the WHATWG parser instead and
 * give the text to send, without its fragment.
 */
#include "net/http/url.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include "core/c_text.h"
#include "core/whatwg_url.h"
#include "net/http/host_pattern.h"

namespace zolvet::http {
namespace {

struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlFree>;

struct CurlFree {
    void operator()(char* p) const { curl_free(p); }
};
using CurlString = std::unique_ptr<char, CurlFree>;

// Spaces and non-ASCII bytes are percent-encoded on the way in, as browsers do.
constexpr unsigned kParseFlags = CURLU_ALLOW_SPACE | CURLU_URLENCODE;

// curl allocates the text it returns, so `owned` holds it before the copy is made and frees it
// even if that copy throws.
std::optional<std::string> get_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
    char* out = nullptr;
    if (curl_url_get(u, part, &out, flags) != CURLUE_OK) return std::nullopt;
    CurlString owned(out);
    return std::string(out);
}

CURLUcode parse_into(CURLU* u, std::string_view url) {
    std::string text(url);
    // A NUL would end the text curl parses: "http://a:1\0 2/" would be read as port 1.
    const char* c = c_text_or_null(text);
    if (!c) return CURLUE_MALFORMED_INPUT;
    return curl_url_set(u, CURLUPART_URL, c, kParseFlags);
}

}  // namespace

bool same_origin(const UrlParts& a, const UrlParts& b) {
    return a.scheme == b.scheme && a.port == b.port && normalize_host(a.host) == normalize_host(b.host);
}

std::optional<UrlParts> parse_url(std::string_view url) {
    UrlPtr u(curl_url());
    // No flag lets curl guess a scheme, so "example.com/x" is refused here.
    if (!u || parse_into(u.get(), url) != CURLUE_OK) return std::nullopt;
    UrlParts parts;
    auto scheme = get_part(u.get(), CURLUPART_SCHEME);
    auto host = get_part(u.get(), CURLUPART_HOST);
    if (!scheme || !host || host->empty()) return std::nullopt;
    parts.scheme = *scheme;
    parts.host = *host;
    if (auto port = get_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)) {
        parts.port = std::strtol(port->c_str(), nullptr, 10);
    }
    return parts;
}

std::string url_host(std::string_view url) {
    auto parts = parse_url(url);
    return parts ? parts->host : std::string();
}

std::optional<std::string> normalize_url(std::string_view url) {
    UrlPtr u(curl_url());
    if (!u || parse_into(u.get(), url) != CURLUE_OK) return std::nullopt;
    return get_part(u.get(), CURLUPART_URL);
}

std::string wire_url(std::string_view text) {
    auto url = whatwg::parse_url(text);
    return url ? url->href_without_fragment() : std::string(text);
}

std::optional<std::string> resolve_wire_url(std::string_view base, std::string_view location) {
    auto base_url = whatwg::parse_url(base);
    if (!base_url) return std::nullopt;
    auto url = whatwg::parse_url(location, &*base_url);
    if (!url) return std::nullopt;
    return url->href_without_fragment();
}

std::optional<std::string> url_problem(std::string_view url) {
    UrlPtr u(curl_url());
    if (!u) return std::string("out of memory");
    // Tested before parsing so that the message names the NUL; parse_into would report only
    // malformed input.
    if (holds_nul(url)) return nul_refusal("URL");
    CURLUcode rc = parse_into(u.get(), url);
    if (rc != CURLUE_OK) return std::string(curl_url_strerror(rc));
    auto scheme = get_part(u.get(), CURLUPART_SCHEME);
    // curl's parser also accepts schemes such as ftp, so the limit to HTTP is set here.
    if (!scheme || (*scheme != "http" && *scheme != "https")) return std::string("URL scheme is not allowed");
    return std::nullopt;
}

}  // namespace zolvet::http
