// The server's start, stop and status behind the sign-in gate and the token
// check, against real loopback sockets.
#include <boost/asio/ip/tcp.hpp>

#include <thread>

#include <gtest/gtest.h>

#include "mcp/lifecycle.h"
#include "mcp/system_time.h"
#include "terminal/mcp_tokens.h"
#include "terminal/terminal_state.h"
#include "server_fixture.h"

namespace zolvet::mcp {
namespace {

using test::ServerApp;

TEST(McpLifecycle, SignInGateAndTokenCheckRefuseWithTheirTexts) {
    {
        ServerApp signed_out(std::nullopt);
        sign_in_required().store(true);  // the short text wins for a signed-out user
        EXPECT_EQ(signed_out.start_error(), "Sign in to Zolvet to use the MCP server.");
        sign_in_required().store(false);
        EXPECT_EQ(signed_out.status().last_error, "Sign in to Zolvet to use the MCP server.");
    }
    ServerApp app;
    app.plant_server_settings(0);
    sign_in_required().store(true);
    EXPECT_EQ(app.start_error(),
              "Sign in to Zolvet: the app has been offline for more than 14 days, so the account must be confirmed again.");
    sign_in_required().store(false);
    app.plant_settings(R"({"version":1,"enabled":true,"port":0})");
    EXPECT_EQ(app.start_error(), "Generate an access token before starting the MCP server.");
    McpStatus status = app.status();
    EXPECT_FALSE(status.running);
    EXPECT_EQ(status.last_error, "Generate an access token before starting the MCP server.");
}

TEST(McpLifecycle, StartListensUntilStopAndPublishesToTerminals) {
    ServerApp app;
    app.plant_server_settings(0, /*enabled=*/false);  // an explicit start ignores the switch
    McpStatus status = app.start();
    ASSERT_TRUE(status.running);
    ASSERT_TRUE(status.port);
    std::uint16_t port = *status.port;
    EXPECT_EQ(status.to_json()["endpoint"], "http://127.0.0.1:" + std::to_string(port) + "/mcp");
    // The endpoint answers: a request without the bearer token is refused.
    std::string answer = test::http_exchange(port, test::post_mcp(port));
    EXPECT_EQ(answer.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("Content-Length: 0\r\n"), std::string::npos) << answer;

    auto terminals = app.app.state<terminal::TerminalState>();
    auto published = terminals->mcp().current();
    ASSERT_TRUE(published);
    EXPECT_EQ(published->port, port);
    auto issued = terminal::issue_terminal_mcp_token(terminals->mcp(), "term-1");
    ASSERT_TRUE(issued);

    status = app.stop();
    EXPECT_FALSE(status.running);
    EXPECT_FALSE(status.port);
    EXPECT_TRUE(status.to_json()["endpoint"].is_null());
    EXPECT_FALSE(test::port_accepts(port));
    EXPECT_FALSE(terminals->mcp().current());
    EXPECT_FALSE(terminal::issue_terminal_mcp_token(terminals->mcp(), "term-2"));
    // A stopped server stops again harmlessly.
    EXPECT_FALSE(app.stop().running);
}

TEST(McpLifecycle, SecondStartKeepsThePortAndLastErrorSurvivesStop) {
    ServerApp app;
    app.plant_server_settings(0);
    std::uint16_t first = *app.start().port;
    app.plant_server_settings(1);  // another port now: the running server keeps its own
    EXPECT_EQ(app.start().port, first);
    app.stop();

    // A port held by another listener: the bind text, nothing running.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::address_v4::loopback(), 0});
    std::uint16_t held = holder.local_endpoint().port();
    app.plant_server_settings(held);
    std::string expected = "MCP port " + std::to_string(held) +
                           " is unavailable (another process may be holding it): Address already in use";
    EXPECT_EQ(app.start_error(), expected);
    McpStatus status = app.status();
    EXPECT_FALSE(status.running);
    EXPECT_FALSE(status.port);
    EXPECT_EQ(status.last_error, expected);
    EXPECT_EQ(app.stop().last_error, expected);  // kept by stop

    app.plant_server_settings(0);
    EXPECT_FALSE(app.start().last_error);  // a bound start clears it
}

TEST(McpLifecycle, ConcurrentStartsBindOnce) {
    ServerApp app;
    app.plant_server_settings(0);  // every bind would get a port of its own
    std::vector<std::future<McpStatus>> starts;
    for (int i = 0; i < 4; ++i) {
        starts.push_back(std::async(std::launch::async, [&] { return app.start(); }));
    }
    std::optional<std::uint16_t> port;
    for (auto& start : starts) {
        McpStatus status = start.get();
        ASSERT_TRUE(status.running);
        if (!port) port = status.port;
        EXPECT_EQ(status.port, port);
    }
    EXPECT_EQ(app.status().port, port);
}

TEST(McpLifecycle, BootStartNeedsTheSwitchAndRestartFollowsTheSettings) {
    ServerApp app;
    app.plant_server_settings(0, /*enabled=*/false);
    test::run_task(app.runtime, start_mcp_at_boot(app.app));
    EXPECT_FALSE(app.status().running);
    EXPECT_FALSE(app.status().last_error);  // no trace

    app.plant_server_settings(0, /*enabled=*/true);
    test::run_task(app.runtime, start_mcp_at_boot(app.app));
    std::uint16_t port = *app.status().port;

    app.plant_server_settings(0, /*enabled=*/false);
    restart_mcp_server(app.app);
    for (int i = 0; i < 600 && test::port_accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(test::port_accepts(port));
    // The restart's own start has nothing to do; the stop leaves the server off.
    McpStatus status = app.stop();
    EXPECT_FALSE(status.running);
}

TEST(McpLifecycle, StatusJsonKeepsItsKeyOrder) {
    McpStatus status;
    status.running = true;
    status.port = 8762;
    status.last_agent_at = 5;
    EXPECT_EQ(status.to_json().dump(),
              R"({"running":true,"port":8762,"lastError":null,"endpoint":"http://127.0.0.1:8762/mcp","lastAgentAt":5,"lastRejectedAt":null})");
    status.running = false;
    EXPECT_EQ(status.to_json()["endpoint"], nullptr);
}

}  // namespace
}  // namespace zolvet::mcp

namespace zolvet::mcp {
namespace {

TEST(McpLifecycle, SystemTimeBeforeTheEpochIsZero) {
    set_system_clock_for_test([] { return std::int64_t{-5000}; });
    EXPECT_EQ(system_time_now(), 0u);
    set_system_clock_for_test([] { return std::int64_t{1'700'000'000'123}; });
    EXPECT_EQ(system_time_now(), 1'700'000'000'123u);
    set_system_clock_for_test({});
    EXPECT_GT(system_time_now(), 1'700'000'000'000u);
}

}  // namespace
}  // namespace zolvet::mcp
