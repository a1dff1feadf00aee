/*
 * Pins the decisions made around a request before and after it is sent, without any network
 * traffic. build_http_client turns an HttpRequest into an HttpClient with its proxy, identity and
 * redirect mode, or throws an Error. The other functions under test decide on proxy use,
 * redirects, time limits and the text of send errors from plain values.
 */
#include "net/http/client.h"

#include <gtest/gtest.h>

#include "core/error.h"
#include "net/http/sender.h"

namespace zolvet::http {
namespace {

// The smallest request that builds; each test changes just the fields it is about.
HttpRequest plain(std::string url = "https://api.example.com/") {
    HttpRequest r;
    r.method = "GET";
    r.url = std::move(url);
    return r;
}

// Gives "built" on success, so that accepted and refused requests can be compared in the same way.
// Exceptions other than Error pass through and fail the test.
std::string build_error(const HttpRequest& r) {
    try {
        build_http_client(r);
    } catch (const Error& e) {
        return e.text();
    }
    return "built";
}

TEST(ProxyBypass, PiecesSplitAtCommasSemicolonsAndSpaces) {
    const std::string list = "localhost, *.internal;10.0.0.1";
    // The pattern *.internal covers the bare name "internal" as well as names below it. An empty
    // host is not bypassed even by "*".
    EXPECT_TRUE(proxy_bypassed("localhost", list));
    EXPECT_TRUE(proxy_bypassed("svc.internal", list));
    EXPECT_TRUE(proxy_bypassed("internal", list));
    EXPECT_TRUE(proxy_bypassed("10.0.0.1", list));
    EXPECT_FALSE(proxy_bypassed("example.com", list));
    // EM SPACE is three bytes in UTF-8, so splitting at ASCII blanks alone would leave "a.b" and
    // "*" in one piece that doesn't match.
    EXPECT_TRUE(proxy_bypassed("anything", "a.b\xE2\x80\x83*"));  // EM SPACE separates
    EXPECT_FALSE(proxy_bypassed("", "*"));
}

TEST(ProxySettings, SchemeDecidesWhichRequestsUseTheProxy) {
    HttpRequest r = plain();
    r.proxy = ProxyConfig{true, "socks5", "127.0.0.1", 1080, std::nullopt, std::nullopt, std::nullopt};
    HttpClient c = build_http_client(r);
    ASSERT_TRUE(c.proxy);
    EXPECT_EQ(c.proxy->url, "socks5://127.0.0.1:1080");
    EXPECT_TRUE(proxy_applies(*c.proxy, "http") && proxy_applies(*c.proxy, "https"));

    // The spelling matters: "SOCKS5" gives the same proxy URL as "socks5" but applies to http
    // requests only.
    r.proxy->proxy_type = "SOCKS5";
    c = build_http_client(r);
    EXPECT_EQ(c.proxy->url, "socks5://127.0.0.1:1080");
    EXPECT_TRUE(proxy_applies(*c.proxy, "http"));
    EXPECT_FALSE(proxy_applies(*c.proxy, "https"));

    r.proxy->proxy_type = "https";
    r.proxy->username = "";
    r.proxy->password = "p";
    c = build_http_client(r);
    EXPECT_TRUE(proxy_applies(*c.proxy, "https"));
    EXPECT_FALSE(proxy_applies(*c.proxy, "http"));
    EXPECT_FALSE(c.proxy->username);  // an empty user name means no authentication

    // A bypassed host leaves the client with no proxy at all, so there is nothing left for
    // proxy_applies to decide.
    r.proxy->no_proxy = "*";
    EXPECT_FALSE(build_http_client(r).proxy);
    r.proxy->no_proxy.reset();
    r.proxy->proxy_type = "ftp";
    EXPECT_EQ(build_error(r), "Failed to configure proxy: builder error: unknown proxy scheme \"ftp\"");
    // The type is still "ftp" here, which shows that a disabled proxy is dropped before its scheme
    // is looked at.
    r.proxy->enabled = false;
    EXPECT_FALSE(build_http_client(r).proxy);
}

TEST(ClientCertificates, OnlyTheFirstMatchingEntryIsLookedAt) {
    HttpRequest r = plain("https://other.test/");
    // The path doesn't exist, yet the build succeeds: an entry for another host is passed over
    // before its file is read.
    r.tls = TlsConfig{{CertificateConfig{"example.com", "pem", "/no/such/file", std::nullopt, std::nullopt}}, {},
                      true};
    HttpClient c = build_http_client(r);
    EXPECT_FALSE(c.identity);
    EXPECT_EQ(c.redirects, RedirectMode::Standard);

    r.url = "https://api.example.com/";
    // The path is still missing, so this error shows that the type is checked before the file is
    // opened, and that case counts.
    r.tls->client_certs[0].cert_type = "PEM";
    EXPECT_EQ(build_error(r), "TLS configuration error: Unknown cert type");
    r.tls->client_certs[0].cert_type = "pem";
    EXPECT_EQ(build_error(r).rfind("TLS configuration error: ", 0), 0u);  // the read error comes first
    // A readable file on Linux, which gets the build past the read error and on to the check for
    // key_path.
    r.tls->client_certs[0].cert_path = "/proc/self/cmdline";
    EXPECT_EQ(build_error(r), "TLS configuration error: PEM cert requires key_path");
}

TEST(HttpVersions, OnlyTheThreeSpellingsAreAccepted) {
    for (const char* ok : {"", "auto", "1.1", "2"}) {
        HttpRequest r = plain();
        r.http_version = ok;
        EXPECT_EQ(build_error(r), "built") << ok;
    }
    // Versions are compared exactly, without trimming or case folding, so " 2" and "AUTO" are
    // refused.
    for (const char* bad : {"2.0", "h2", "HTTP/2", "AUTO", " 2"}) {
        HttpRequest r = plain();
        r.http_version = bad;
        EXPECT_EQ(build_error(r), "Unsupported HTTP version \"" + std::string(bad) + "\"");
    }
}

TEST(RedirectPolicy, DomainBoundAndCounted) {
    HttpClient c;
    c.redirects = RedirectMode::WithinDomain;
    c.redirect_domain = "example.com";
    // The last argument is the redirect count: 9 is still followed in Standard mode, while 10 is
    // too many even for a host inside the bound domain.
    EXPECT_EQ(decide_redirect(c, "login.example.com", 1), RedirectDecision::Follow);
    EXPECT_EQ(decide_redirect(c, "other.test", 1), RedirectDecision::Stop);
    EXPECT_EQ(decide_redirect(c, "example.com", 10), RedirectDecision::TooMany);
    c.redirects = RedirectMode::Standard;
    EXPECT_EQ(decide_redirect(c, "other.test", 9), RedirectDecision::Follow);
    c.redirects = RedirectMode::None;
    EXPECT_EQ(decide_redirect(c, "example.com", 1), RedirectDecision::Stop);
}

TEST(RequestLimit, Table) {
    struct Case {
        std::optional<std::uint64_t> ms;
        std::optional<std::uint64_t> secs;
        std::optional<std::uint64_t> limit;
    };
    // Milliseconds win over seconds: 1500 ms with 5 s gives 1500. Zero milliseconds means no
    // limit, but zero seconds is raised to 1000 ms. The upper bounds differ too: 100,000,000 ms is
    // cut to 86,400,000, one day, and 5000 s to 600,000 ms, ten minutes.
    const Case cases[] = {
        {std::nullopt, std::nullopt, 30'000},  {1500, 5, 1500},
        {0, 5, std::nullopt},                  {100'000'000, std::nullopt, 86'400'000},
        {std::nullopt, 0, 1000},               {std::nullopt, 5000, 600'000},
    };
    for (const auto& c : cases) {
        HttpRequest r = plain();
        r.timeout_ms = c.ms;
        r.timeout_secs = c.secs;
        EXPECT_EQ(request_limit_ms(r), c.limit);
    }
}

// The prefix needs both a request for version "2" and an error about negotiation or framing; a
// plain connection failure keeps its text.
TEST(SendError, NegotiationFailuresGetThePrefixOnlyForHttp2) {
    const std::string alpn = "error sending request for url (https://h/): the server selected \"http/1.1\" by ALPN";
    EXPECT_EQ(format_send_error("2", alpn), "http2_not_negotiated: " + alpn);
    EXPECT_EQ(format_send_error("auto", alpn), alpn);
    EXPECT_EQ(format_send_error("2", "Error in the HTTP2 Framing layer"),
              "http2_not_negotiated: Error in the HTTP2 Framing layer");
    EXPECT_EQ(format_send_error("2", "Couldn't connect to server"), "Couldn't connect to server");
}

}  // namespace
}  // namespace zolvet::http
