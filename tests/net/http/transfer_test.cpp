#include "net/http/transfer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "core/error.h"
#include "net/http/transfer_loop.h"

namespace zolvet::http {
namespace {

using namespace std::chrono_literals;

// Answers every request with a head that announces a body, then sends
// nothing more and keeps the connection until the server is dropped.
class StallingServer {
public:
    StallingServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("cannot listen");
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                int conn = ::accept(fd_, nullptr, nullptr);
                if (conn < 0) return;
                char buf[4096];
                std::string request;
                while (request.find("\r\n\r\n") == std::string::npos) {
                    ssize_t n = ::read(conn, buf, sizeof buf);
                    if (n <= 0) break;
                    request.append(buf, static_cast<std::size_t>(n));
                }
                const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
                (void)!::write(conn, head.data(), head.size());
                connections_.push_back(conn);
            }
        });
    }
    ~StallingServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        for (int conn : connections_) ::close(conn);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> connections_;  // accept thread only, until joined
    std::thread thread_;
};

// How a body read with a deadline ended.
boost::asio::awaitable<std::string> head_then_body(TransferLoop& loop, std::string url) {
    ::unsetenv("http_proxy");
    OutgoingRequest request;
    request.method = "GET";
    request.url = std::move(url);
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + 300ms;
    auto transfer = Transfer::create(loop, HttpClient{}, std::move(request), start, std::chrono::hours(1));
    std::string outcome;
    try {
        co_await transfer->send(deadline);
        for (;;) {
            BodyRead got = co_await transfer->read(deadline);
            if (got.end || got.cancelled) break;
        }
        outcome = "body ended";
    } catch (const Error& e) {
        outcome = e.text();
    }
    transfer->cancel();
    co_return outcome;
}

TEST(TransferDeadline, ALateHeadDeadlineNeverReplacesTheBodyDeadline) {
    // The head's wait dawdles after publishing its waiter, so the head
    // arrives and the body's wait arms its deadline first; the head's
    // deadline, posted later, must not take the body's place.
    StallingServer server;
    TransferLoop loop;
    boost::asio::io_context caller;
    auto guard = boost::asio::make_work_guard(caller);
    std::promise<std::thread::id> caller_id;
    std::thread caller_thread([&] {
        caller_id.set_value(std::this_thread::get_id());
        caller.run();
    });
    // The head's wait runs on the caller's thread; the body's wait on the
    // loop's, where the arriving head resumes the call.
    Transfer::set_wait_published_hook_for_test([head_thread = caller_id.get_future().get()] {
        if (std::this_thread::get_id() == head_thread) std::this_thread::sleep_for(50ms);
    });
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        std::future<std::string> outcome =
            boost::asio::co_spawn(caller, head_then_body(loop, server.url()), boost::asio::use_future);
        if (outcome.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "the body wait never timed out";
            break;
        }
        EXPECT_EQ(outcome.get(), "operation timed out");
    }
    Transfer::set_wait_published_hook_for_test(nullptr);
    loop.stop();
    caller.stop();
    caller_thread.join();
}

}  // namespace
}  // namespace zolvet::http
