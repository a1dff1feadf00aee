#include "mcp_bridge/arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zolvet::mcp_bridge {
namespace {

struct ArgsCase {
    std::vector<std::string> args;
    bool help;
    std::string url;
};

TEST(BridgeArguments, TakenLeftToRightWithExactMatchesOnly) {
    const ArgsCase cases[] = {
        {{}, false, "http://127.0.0.1:8762/mcp"},
        {{"--url", "http://localhost:1/mcp"}, false, "http://localhost:1/mcp"},
        {{"--url", "http://a/1", "--url", "http://b/2"}, false, "http://b/2"},
        {{"--url", "http://a/1", "--url"}, false, "http://a/1"},  // a trailing --url is ignored
        {{"--url=http://a/1"}, false, "http://127.0.0.1:8762/mcp"},
        {{"-x", "stray", "--URL", "http://a/1"}, false, "http://127.0.0.1:8762/mcp"},
        {{"--url", "-h"}, false, "-h"},                           // "-h" taken as the URL
        {{"--url", "https://evil/", "-h"}, true, "https://evil/"},  // help wins, the refusal never comes
        {{"--help", "--url", "x"}, true, "http://127.0.0.1:8762/mcp"},
    };
    for (const ArgsCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        BridgeArguments got = parse_bridge_arguments(c.args);
        EXPECT_EQ(got.help, c.help);
        if (!c.help) {
            EXPECT_EQ(got.url, c.url);
        }
    }
}

TEST(BridgeArguments, UsageNamesTheDefaultUrl) {
    EXPECT_EQ(usage_text(),
              "zolvet-mcp-bridge [--url http://127.0.0.1:8762/mcp]\n"
              "Reads one JSON-RPC message per line on stdin and forwards it to Zolvet's local MCP endpoint.\n"
              "The access token is read from ZOLVET_MCP_TOKEN and is only ever sent to 127.0.0.1 / localhost.\n");
}

TEST(BridgeEndpoint, OnlyPlainHttpToTheLoopbackNames) {
    struct Case {
        std::string_view url;
        bool allowed;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8762/mcp", true},
        {"http://LOCALHOST:8762/mcp", true},
        {"http://127.0.0.1/mcp", true},
        {"http://localhost", true},
        {"http://127.0.0.1:99999/mcp", true},  // the port's value is the client's to refuse
        {"http://localhost:8762?x=@evil", true},
        {"http://127.0.0.1#frag", true},
        {"http://user@localhost:8762/mcp", false},
        {"http://localhost:87a2/mcp", false},
        {"http://127.0.0.1:/mcp", false},
        {"https://127.0.0.1:8762/mcp", false},
        {"HTTP://127.0.0.1:8762/mcp", false},
        {"http://[::1]:8762/mcp", false},
        {"http://127.1:8762/mcp", false},
        {"http://localhost.:8762/mcp", false},
        {"http:///mcp", false},
        {"http://", false},
        {"http://127.0.0.1.evil.com/mcp", false},
        {"http://evil.com:80@127.0.0.1/", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(is_allowed_endpoint(c.url), c.allowed);
    }
}

TEST(BridgeEndpoint, RefusalTextNamesTheUrl) {
    EXPECT_EQ(endpoint_refusal_text("https://x"),
              "zolvet-mcp-bridge: refusing --url https://x: only http://127.0.0.1 and http://localhost are allowed. "
              "The access token is never sent anywhere else.\n");
}

}  // namespace
}  // namespace zolvet::mcp_bridge
