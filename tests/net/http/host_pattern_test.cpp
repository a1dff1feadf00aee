#include "net/http/host_pattern.h"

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
