/*
 * Drives MockServerState through its life cycle over real loopback connections: start, dataset
 * swap, stop, restart and failure. The server runs beside the test thread, which blocks in
 * get_body until a reply arrives, and the reply's body tells which dataset was served. Each test
 * owns its state and reads the port from the returned status, because the port asked for need not
 * be the one bound. Other tests hold ports themselves to exhaust the search, or break a lock to
 * see which calls still answer.
 */
#include "mock/server/state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "mock/server/dataset_reader.h"
#include "support/test_support.h"

namespace zolvet::mock_server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

MockDataset dataset(std::string_view json) { return lib::ArgDecoder<MockDataset>::decode(Json::parse(json)); }

// The two datasets differ both in route count and in the body for "/", so status and reply each
// show which one is in use.
const char* const kOneRoute = R"({"routes":[["r","c","GET","/",[["e",null,200,[],"one"]]]]})";
const char* const kTwoRoutes = R"({"routes":[["r","c","GET","/",[["e",null,200,[],"two"]]],["r","c","GET","/x"]]})";

// Listening sockets on `count` consecutive loopback ports from `first`;
// empty when one of them is taken by someone else.
std::vector<std::unique_ptr<tcp::acceptor>> occupy(asio::io_context& io, unsigned first, unsigned count) {
    std::vector<std::unique_ptr<tcp::acceptor>> taken;
    // The counter is wider than a port number on purpose: for 65530 and six ports the loop ends at
    // 65536, which 16 bits would wrap to 0.
    for (unsigned port = first; port < first + count; ++port) {
        auto a = std::make_unique<tcp::acceptor>(io);
        boost::system::error_code ec;
        a->open(tcp::v4(), ec);
        // As the server binds: ports held only by connections in TIME_WAIT count as free.
        if (!ec) a->set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) a->bind({asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port)}, ec);
        if (!ec) a->listen(16, ec);
        // Leaving here destroys the acceptors taken so far and frees their ports, so a partly
        // taken run blocks nothing. An acceptor must not outlive the io_context, so callers
        // declare that first.
        if (ec) return {};
        taken.push_back(std::move(a));
    }
    return taken;
}

// The body of GET /mock/c/ on the port, over a fresh connection.
std::string get_body(std::uint16_t port) {
    asio::io_context io;
    tcp::socket s(io);
    // This overload throws when the connection is refused, which the stop test relies on to see
    // that the listener is gone.
    s.connect({asio::ip::address_v4::loopback(), port});
    asio::write(s, asio::buffer(std::string("GET /mock/c/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
    std::string reply;
    boost::system::error_code ec;
    // The request asks for Connection: close, so the server ends the stream and reading to the end
    // terminates. The end of stream arrives as an error code, which is taken here instead of being
    // thrown.
    asio::read(s, asio::dynamic_buffer(reply), ec);
    return reply.substr(reply.find("\r\n\r\n") + 4);
}

TEST(MockServerState, StartServeStop) {
    MockServerState state;
    // Port 0 lets the system pick a free port; the status must then report the real one.
    MockStatus started = state.start(dataset(kOneRoute), 0);
    ASSERT_TRUE(started.running);
    ASSERT_TRUE(started.port && *started.port != 0);
    // Doubled braces are literal braces for fmt, and {0} puts the same port in both places.
    EXPECT_EQ(to_json(started).dump(), fmt::format(R"({{"running":true,"port":{0},"baseUrl":"http://127.0.0.1:{0}","routeCount":1}})", *started.port));
    EXPECT_EQ(get_body(*started.port), "one");

    // A second start only swaps the dataset; the port stays.
    MockStatus again = state.start(dataset(kTwoRoutes), 1);
    // The second start asked for port 1, which is ignored while the server is running.
    EXPECT_EQ(again.port, started.port);
    EXPECT_EQ(again.route_count, 2u);
    EXPECT_EQ(get_body(*started.port), "two");

    state.stop();
    // Stopping twice must be harmless.
    state.stop();
    // Stopping clears the port and URL but keeps the dataset, so the count is still 2.
    EXPECT_EQ(to_json(state.status()).dump(), R"({"running":false,"port":null,"baseUrl":null,"routeCount":2})");
    EXPECT_THROW(get_body(*started.port), boost::system::system_error);  // the listener is closed

    // Reload while stopped replaces the dataset; the next start serves its own.
    EXPECT_EQ(state.reload(dataset("{}")).route_count, 0u);
    MockStatus restarted = state.start(dataset(kOneRoute), 0);
    EXPECT_EQ(get_body(*restarted.port), "one");
}

TEST(MockServerState, NoFreePortAmongTwenty) {
    asio::io_context io;
    MockServerState state;
    // Below the system's ephemeral range, where outgoing connections take ports.
    for (unsigned first = 20000; first < 32000; first += 613) {
        // The acceptors must stay alive across the start below, or their ports would be free
        // again.
        auto taken = occupy(io, first, 20);
        if (taken.empty()) continue;
        EXPECT_EQ(test::error_of([&] { state.start(dataset(kOneRoute), static_cast<std::uint16_t>(first)); }),
                  fmt::format("No free port in range {}..{}: Address already in use", first, first + 20));
        EXPECT_FALSE(state.status().running);
        return;
    }
    GTEST_SKIP() << "no run of twenty free ports found";
}

TEST(MockServerState, NoFreePortNearTheTop) {
    asio::io_context io;
    // Ports 65530 to 65535 are the last six. The search has to end there: wrapping to port 0 would
    // ask the system for any free port, and the start would succeed.
    auto taken = occupy(io, 65530, 6);
    if (taken.empty()) GTEST_SKIP() << "a port from 65530 is in use";
    MockServerState state;
    EXPECT_EQ(test::error_of([&] { state.start(dataset(kOneRoute), 65530); }),
              "No free port in range 65530..65535: Address already in use");
}

TEST(MockServerState, BrokenStateLock) {
    MockServerState state;
    state.poison_state_for_test();
    const std::string poisoned = "poisoned lock: another task failed inside";
    // With the state lock broken every call fails alike, even the plain status query.
    EXPECT_EQ(test::error_of([&] { state.start(dataset(kOneRoute), 0); }), poisoned);
    EXPECT_EQ(test::error_of([&] { state.stop(); }), poisoned);
    EXPECT_EQ(test::error_of([&] { state.status(); }), poisoned);
    EXPECT_EQ(test::error_of([&] { state.reload(dataset(kOneRoute)); }), poisoned);
}

TEST(MockServerState, BrokenDatasetLock) {
    const std::string poisoned = "poisoned lock: another task failed inside";
    MockServerState running;
    std::uint16_t port = *running.start(dataset(kOneRoute), 0).port;
    running.poison_dataset_for_test();
    MockStatus status = running.start(dataset(kTwoRoutes), 0);  // answered, old dataset kept
    EXPECT_TRUE(status.running);
    // An unreadable dataset is counted as 0 routes.
    EXPECT_EQ(status.route_count, 0u);
    // Unlike start on a running server, reload has nothing to report but the swap, so its failure
    // reaches the caller.
    EXPECT_EQ(test::error_of([&] { running.reload(dataset(kOneRoute)); }), poisoned);
    // The listener survives a broken dataset lock; requests are still answered, with the error as
    // their body.
    EXPECT_EQ(get_body(port).find("mock dataset lock poisoned") != std::string::npos, true);

    MockServerState stopped;
    stopped.poison_dataset_for_test();
    // On a stopped state the same failure is thrown, and no server is left running.
    EXPECT_EQ(test::error_of([&] { stopped.start(dataset(kOneRoute), 0); }), poisoned);
    EXPECT_FALSE(stopped.status().running);
    // A failure is an answer, not a broken state lock.
    EXPECT_EQ(stopped.status().route_count, 0u);
}

TEST(MockServerState, ServingFailureStopsTheState) {
    MockServerState state;
    std::uint16_t port = *state.start(dataset(kOneRoute), 0).port;
    state.fail_server_for_test();
    // The failure shows in the status only after some delay, so it is polled. The limit of ten
    // seconds turns a hang into a failed expectation.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (state.status().running && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    MockStatus after = state.status();
    EXPECT_FALSE(after.running);
    EXPECT_FALSE(after.port);
    // Only the server is lost; the dataset with its one route stays.
    EXPECT_EQ(after.route_count, 1u);
    // The next start binds anew and serves.
    MockStatus restarted = state.start(dataset(kTwoRoutes), port);
    ASSERT_TRUE(restarted.running);
    EXPECT_EQ(get_body(*restarted.port), "two");
}

}  // namespace
}  // namespace zolvet::mock_server
