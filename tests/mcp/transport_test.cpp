// The accept loop with handlers of the tests' own: the in-flight cap, a
// handler that throws, body reading, a connection taken over, and a stop.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <thread>

#include <gtest/gtest.h>

#include "mcp/transport/listener.h"
#include "server_fixture.h"

namespace zolvet::mcp {
namespace {

namespace asio = boost::asio;

struct Loop {
    zolvet::test::TempDir dir;
    NullEmitter emitter;
    Runtime runtime{RuntimeOptions{4, 2, 2}};
    StopFlag stop = std::make_shared<std::atomic<bool>>(false);
    InFlightCounter in_flight = std::make_shared<std::atomic<std::uint32_t>>(0);
    std::shared_ptr<McpListener> listener = bind_mcp_listener(runtime.io(), 0);
    std::shared_ptr<OneShot<bool>> ended = std::make_shared<OneShot<bool>>(runtime.worker_executor());

    explicit Loop(McpRequestHandler handler) {
        RequestContextFactory none = []() -> asio::awaitable<std::optional<RequestContext>> { co_return std::nullopt; };
        spawn_mcp_accept_loop(runtime, AcceptLoop{listener, stop, in_flight, none, std::move(handler)}, ended);
    }
    ~Loop() {
        end();
        runtime.close_calls();
        runtime.shutdown();
    }
    bool end() {
        if (ended_once) return true;
        ended_once = true;
        stop->store(true);
        listener->close();
        return test::run_task(runtime, ended->wait_for(std::chrono::seconds(30))).has_value();
    }
    std::uint16_t port() const { return listener->port(); }
    bool ended_once = false;
};

template <class Predicate>
bool wait_until(Predicate done) {
    for (int i = 0; i < 1200; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return done();
}

TEST(McpTransport, SeventeenthRequestInFlightIsAnswered503AtOnce) {
    auto release = std::make_shared<std::atomic<bool>>(false);
    Loop loop([release](McpHttpExchange& exchange, const RequestContextFactory&, const StopFlag&) -> asio::awaitable<void> {
        if (!co_await exchange.enter_in_flight()) co_return;
        asio::steady_timer tick(co_await asio::this_coro::executor);
        while (!release->load()) {
            tick.expires_after(std::chrono::milliseconds(10));
            co_await tick.async_wait(asio::use_awaitable);
        }
        McpHttpAnswer done{200, {}, "done"};
        co_await exchange.respond(std::move(done));
    });
    std::vector<std::future<std::string>> held;
    for (std::uint32_t i = 0; i < kMaxRequestsInFlight; ++i) {
        held.push_back(std::async(std::launch::async, [&] { return test::http_exchange(loop.port(), test::post_mcp(loop.port())); }));
    }
    ASSERT_TRUE(wait_until([&] { return loop.in_flight->load() == kMaxRequestsInFlight; }));
    std::string refused = test::http_exchange(loop.port(), test::post_mcp(loop.port(), "{\"x\":1}"));
    EXPECT_EQ(refused.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << refused;
    EXPECT_EQ(loop.in_flight->load(), kMaxRequestsInFlight);
    release->store(true);
    for (auto& f : held) EXPECT_NE(f.get().find("\r\n\r\ndone"), std::string::npos);
    EXPECT_TRUE(wait_until([&] { return loop.in_flight->load() == 0; }));
}

TEST(McpTransport, ThrowingHandlerIsCountedOutAndAnswered) {
    Loop loop([](McpHttpExchange& exchange, const RequestContextFactory&, const StopFlag&) -> asio::awaitable<void> {
        co_await exchange.enter_in_flight();
        throw std::runtime_error("handler fault");
    });
    for (int i = 0; i < 20; ++i) {  // more than the cap: every place came back
        std::string answer = test::http_exchange(loop.port(), test::post_mcp(loop.port()));
        EXPECT_EQ(answer.rfind("HTTP/1.1 500 ", 0), 0u) << answer;
    }
    EXPECT_TRUE(wait_until([&] { return loop.in_flight->load() == 0; }));
}

TEST(McpTransport, BodyLimitHeadersAndKeepAlive) {
    Loop loop([](McpHttpExchange& exchange, const RequestContextFactory&, const StopFlag&) -> asio::awaitable<void> {
        McpBodyRead body = co_await exchange.read_body(8);
        std::string text = body.outcome == McpBodyRead::Outcome::Read       ? "read:" + body.body
                           : body.outcome == McpBodyRead::Outcome::TooLarge ? "too large"
                                                                              : "failed";
        text += " ua=" + std::string(first_header(exchange.head().headers, "user-agent").value_or("-"));
        McpHttpAnswer answer;
        answer.headers.emplace_back(std::string("Content-Type"), std::string("text/plain"));
        answer.body = text;
        co_await exchange.respond(std::move(answer));
    });
    std::string two =
        "POST /mcp HTTP/1.1\r\nHost: x\r\nUser-Agent: A\r\nContent-Length: 8\r\n\r\n12345678"
        "POST /mcp HTTP/1.1\r\nHost: x\r\nUSER-AGENT: B\r\nConnection: close\r\nContent-Length: 9\r\n\r\n123456789";
    std::string answers = test::http_exchange(loop.port(), two);
    EXPECT_NE(answers.find("read:12345678 ua=A"), std::string::npos) << answers;
    EXPECT_NE(answers.find("too large ua=B"), std::string::npos) << answers;
    std::string chunked =
        "POST /mcp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n12345\r\n5\r\n67890\r\n0\r\n\r\n";
    EXPECT_NE(test::http_exchange(loop.port(), chunked).find("too large"), std::string::npos);
}

TEST(McpTransport, BodiesSentInPiecesAreReadWholeOnOneConnectionAndACutOneFails) {
    Loop loop([](McpHttpExchange& exchange, const RequestContextFactory&, const StopFlag&) -> asio::awaitable<void> {
        McpBodyRead body = co_await exchange.read_body(1 << 20);
        McpHttpAnswer answer{200, {}, body.outcome == McpBodyRead::Outcome::Read ? "read:" + body.body + ";" : "failed;"};
        co_await exchange.respond(std::move(answer));
    });
    auto read_to_end = [](asio::ip::tcp::socket& socket) {
        std::string out;
        boost::system::error_code ec;
        char chunk[64 * 1024];
        while (std::size_t n = socket.read_some(asio::buffer(chunk), ec)) out.append(chunk, n);
        return out;
    };
    asio::io_context io;
    std::string body = "<" + std::string(300'000, 'b') + ">";
    {
        asio::ip::tcp::socket socket(io);
        socket.connect({asio::ip::address_v4::loopback(), loop.port()});
        // The head with the body's first bytes, then the rest of it with a
        // chunked request and a last one right behind it.
        asio::write(socket, asio::buffer("POST /mcp HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                         std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 100)));
        asio::write(socket, asio::buffer(body.substr(100) +
                                         "POST /mcp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                         "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
                                         "POST /mcp HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"));
        std::string answers = read_to_end(socket);
        std::size_t first = answers.find("read:" + body + ";");
        std::size_t second = answers.find("read:abcde;");
        std::size_t third = answers.find("read:ok;");
        EXPECT_TRUE(first != std::string::npos && second != std::string::npos && third != std::string::npos &&
                    first < second && second < third)
            << answers.size();
    }
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), loop.port()});
    asio::write(socket, asio::buffer(std::string("POST /mcp HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabcd")));
    socket.shutdown(asio::ip::tcp::socket::shutdown_send);
    EXPECT_TRUE(read_to_end(socket).ends_with("\r\n\r\nfailed;"));
}

TEST(McpTransport, ContinueIsSentBeforeTheBodyAndAHugeHeadCostsOnlyItsConnection) {
    Loop loop([](McpHttpExchange& exchange, const RequestContextFactory&, const StopFlag&) -> asio::awaitable<void> {
        McpBodyRead body = co_await exchange.read_body(1024);
        McpHttpAnswer answer{200, {}, "got:" + body.body};
        co_await exchange.respond(std::move(answer));
    });
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), loop.port()});
    std::string head = "POST /mcp HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nConnection: close\r\nContent-Length: 4\r\n\r\n";
    asio::write(socket, asio::buffer(head));
    std::string interim(25, '\0');
    asio::read(socket, asio::buffer(interim));
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    asio::write(socket, asio::buffer(std::string("body")));
    std::string rest;
    boost::system::error_code ec;
    char chunk[1024];
    while (std::size_t n = socket.read_some(asio::buffer(chunk), ec)) rest.append(chunk, n);
    EXPECT_TRUE(rest.ends_with("\r\n\r\ngot:body")) << rest;

    std::string huge = "POST /mcp HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n";
    EXPECT_EQ(test::http_exchange(loop.port(), huge), "");  // closed without an answer
    EXPECT_NE(test::http_exchange(loop.port(), test::post_mcp(loop.port(), "abc")).find("got:abc"), std::string::npos);
}

TEST(McpTransport, TakenOverConnectionIsWrittenByItsNewOwner) {
    Loop loop([](McpHttpExchange& exchange, const RequestContextFactory&, const StopFlag&) -> asio::awaitable<void> {
        auto writer = exchange.take_raw_writer();
        std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
        co_await writer->write_all(std::move(head));
        std::string event = "data: one\n\n";
        co_await writer->write_all(std::move(event));
    });
    std::string answer = test::http_exchange(loop.port(), test::post_mcp(loop.port()));
    EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\ndata: one\n\n");
}

TEST(McpTransport, StopEndsTheLoopAndFreesThePort) {
    Loop loop([](McpHttpExchange& exchange, const RequestContextFactory&, const StopFlag&) -> asio::awaitable<void> {
        McpHttpAnswer empty{204, {}, {}};
        co_await exchange.respond(std::move(empty));
    });
    std::uint16_t port = loop.port();
    EXPECT_NE(test::http_exchange(port, test::post_mcp(port)).find("204"), std::string::npos);
    EXPECT_TRUE(loop.end());
    EXPECT_FALSE(test::port_accepts(port));
    // The port binds again at once, as a restart needs.
    EXPECT_NO_THROW(bind_mcp_listener(loop.runtime.io(), port));
}

}  // namespace
}  // namespace zolvet::mcp
