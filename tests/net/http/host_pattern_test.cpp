/*
 * Pins two host comparisons. host_matches_domain tells whether a host is a domain or lies below
 * it, after blanks, letter case, outer dots and leading wildcards are set aside. same_origin
 * compares scheme, host and port of two parsed URLs.
 */
#include "net/http/host_pattern.h"
#include "net/http/url.h"

#include <gtest/gtest.h>

namespace zolvet::http {
namespace {

struct Case {
    std::string_view host;
    std::string_view pattern;
    bool matches;
};

constexpr Case kCases[] = {
    {"example.com", "example.com", true},
    {"API.Example.COM", "example.com", true},
    {"api.example.com.", "example.com", true},
    {"badexample.com", "example.com", false},
    {"example.com", "*.example.com", true},
    {"deep.api.example.com", ".example.com.", true},
    {"x.example.com", "*.*.example.com", true},
    {"example.com", "", false},
    {"example.com", "*.", false},
    {"example.com", "*.*.", false},
    {"example.com", "...", false},
    {"127.0.0.1", "0.0.1", true},
    {"127.0.0.1", "27.0.0.1", false},
    {"", "example.com", false},
    {"  Example.com  ", " example.com ", true},
};

TEST(HostMatchesDomain, Patterns) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.host) + " ~ " + std::string(c.pattern));
        EXPECT_EQ(host_matches_domain(c.host, c.pattern), c.matches);
    }
}

}  // namespace
}  // namespace zolvet::http

namespace zolvet::http {
namespace {

TEST(SameOrigin, SchemeHostAndPortAllCount) {
    struct Case {
        std::string_view a;
        std::string_view b;
        bool same;
    };
    // A missing port counts as the scheme's default, so https without one equals :443. Letter case
    // and a final dot in the host make no difference.
    constexpr Case kCases[] = {
        {"https://h.test/a", "https://h.test:443/b", true},
        {"http://h.test/a", "http://h.test:80/b", true},
        {"https://H.Test/a", "https://h.test./b", true},
        {"https://127.0.0.1:8443/a", "http://127.0.0.1:8443/b", false},  // same port, no TLS
        {"http://127.0.0.1:8080/a", "http://127.0.0.1:8081/b", false},
        {"https://h.test/a", "https://other.test/a", false},
        {"https://[::1]:9/a", "https://[::1]:9/b", true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.a) + " " + std::string(c.b));
        auto a = parse_url(c.a);
        auto b = parse_url(c.b);
        // Both results are dereferenced below, so a URL that fails to parse has to end the test
        // here.
        ASSERT_TRUE(a && b);
        EXPECT_EQ(same_origin(*a, *b), c.same);
    }
}

}  // namespace
}  // namespace zolvet::http
