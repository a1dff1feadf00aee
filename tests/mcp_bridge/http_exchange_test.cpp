#include "mcp_bridge/http_exchange.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace zolvet::mcp_bridge {
namespace {

using namespace std::chrono_literals;

// A peer on 127.0.0.1 that reads one request head and writes `reply`, then
// holds the connection open until the test ends: a stalling endpoint.
class StallingPeer {
public:
    explicit StallingPeer(std::string reply) : reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/mcp";
        thread_ = std::thread([this] {
            conn_ = ::accept(fd_, nullptr, nullptr);
            if (conn_ < 0) return;
            std::string got;
            char buffer[4096];
            while (got.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(conn_, buffer, sizeof buffer);
                if (n <= 0) return;
                got.append(buffer, static_cast<std::size_t>(n));
            }
            if (!reply_.empty()) (void)::write(conn_, reply_.data(), reply_.size());
        });
    }
    ~StallingPeer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        if (conn_ >= 0) ::close(conn_);
    }
    const std::string& url() const { return url_; }

private:
    std::string reply_;
    int fd_ = -1;
    int conn_ = -1;
    std::string url_;
    std::thread thread_;
};

ClientConfig quick_request_client() {
    ClientConfig config = request_client();
    config.head_timeout = 300ms;
    config.body_timeout = 300ms;
    return config;
}

const Headers kHeaders = {{"Content-Type", "application/json"}};

TEST(BridgeExchange, AnEndpointThatNeverAnswersCostsTheHeadLimit) {
    ASSERT_FALSE(init_http_clients());
    StallingPeer peer("");
    std::unique_ptr<Exchange> exchange;
    EXPECT_FALSE(Exchange::send(quick_request_client(), peer.url(), kHeaders, "{}", exchange));
    EXPECT_FALSE(exchange);
}

TEST(BridgeExchange, ABodyThatStallsCostsTheBodyLimit) {
    ASSERT_FALSE(init_http_clients());
    StallingPeer peer("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"a\"");
    std::unique_ptr<Exchange> exchange;
    auto head = Exchange::send(quick_request_client(), peer.url(), kHeaders, "{}", exchange);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->content_type, "application/json");
    EXPECT_FALSE(exchange->read_all());
}

TEST(BridgeExchange, AStreamThroughTheRequestClientEndsAfterAQuietRead) {
    ASSERT_FALSE(init_http_clients());
    StallingPeer peer("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: 1\n\n");
    std::unique_ptr<Exchange> exchange;
    ASSERT_TRUE(Exchange::send(quick_request_client(), peer.url(), kHeaders, "{}", exchange));
    char buffer[kRelayReadSize];
    EXPECT_EQ(exchange->read(buffer, sizeof buffer), 9);
    EXPECT_LT(exchange->read(buffer, sizeof buffer), 0);  // the quiet read fails, like the stream's end
}

}  // namespace
}  // namespace zolvet::mcp_bridge
