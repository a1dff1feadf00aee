/*
 * Checks that read_whole_body stops at a byte limit that counts decoded bytes, over real loopback
 * connections. For each case a OneReplyServer thread serves one canned reply, and fetch sends a
 * request through the TransferLoop and reads the body. The test runs that coroutine on its own
 * io_context and takes the result from a future. Plain and gzip replies are each tried at the
 * limit and past it.
 */
#include "net/http/whole_body.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <thread>

#include "core/error.h"
#include "net/http/transfer_loop.h"

namespace zolvet::http {
namespace {

// Answers one request with `response` (head and body) and closes.
class OneReplyServer {
public:
    // When the constructor returns the socket is already listening, so a client may connect at
    // once, even before the thread reaches accept.
    explicit OneReplyServer(std::string response) : response_(std::move(response)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The port in addr is zero, so the system picks a free one; getsockname writes it back
        // into addr for url() to use.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("cannot listen");
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            int conn = ::accept(fd_, nullptr, nullptr);
            if (conn < 0) return;
            char buf[4096];
            std::string request;
            // The request is read up to the blank line that ends its head. No body is awaited,
            // which is enough for the GET that fetch sends.
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(conn, buf, sizeof buf);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            std::string_view rest = response_;
            // One write may take only part of a long reply, so the loop goes on with what is left
            // until everything is sent or the client is gone.
            while (!rest.empty()) {
                ssize_t n = ::write(conn, rest.data(), rest.size());
                if (n <= 0) break;
                rest.remove_prefix(static_cast<std::size_t>(n));
            }
            ::close(conn);
        });
    }
    ~OneReplyServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        // The thread uses response_ and fd_, so it has to end before the members are destroyed.
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    std::string response_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

std::string gzip(const std::string& text) {
    z_stream z{};
    // In zlib, window bits of 31 mean the largest window (15) plus 16, which asks for a gzip
    // header and trailer instead of the zlib ones.
    deflateInit2(&z, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    // With room for deflateBound bytes, one deflate call with Z_FINISH can write the whole stream;
    // the string is then cut to total_out.
    std::string out(deflateBound(&z, text.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The url is taken by value because a coroutine can outlive its caller's temporaries. The loop is
// only referenced, so it must live until the result is ready.
boost::asio::awaitable<WholeBody> fetch(TransferLoop& loop, std::string url, std::size_t limit) {
    ::unsetenv("http_proxy");
    OutgoingRequest request;
    request.method = "GET";
    request.url = std::move(url);
    auto transfer = Transfer::create(loop, HttpClient{}, std::move(request), Clock::now(), std::chrono::seconds(30));
    co_await transfer->send(std::nullopt);
    WholeBody body = co_await read_whole_body(*transfer, limit);
    transfer->cancel();
    co_return body;
}

// The bound holds on the decoded bytes: a small compressed reply that
// unpacks far past it stops there.
TEST(ReadWholeBody, KeepsAtMostTheLimitAfterDecoding) {
    // 4 << 20 is 4,194,304 equal bytes, which pack into a tiny fraction of that. The packed reply
    // is thus far below the 1,048,576 limit of the last case, and only a count after decoding can
    // end it as TooLarge.
    const std::string text(4 << 20, 'x');
    const std::string packed = gzip(text);
    struct Case {
        std::string name;
        std::string response;
        std::size_t limit;
        WholeBody::End end;
        std::size_t kept;
    };
    const Case cases[] = {
        {"plain, within", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 5, WholeBody::End::Complete, 5},
        {"plain, past", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 4, WholeBody::End::TooLarge, 4},
        {"gzip, within",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(packed.size()) + "\r\n\r\n" +
             packed,
         text.size(), WholeBody::End::Complete, text.size()},
        {"gzip, past",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(packed.size()) + "\r\n\r\n" +
             packed,
         1 << 20, WholeBody::End::TooLarge, 1 << 20},
    };
    TransferLoop loop;
    boost::asio::io_context caller;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OneReplyServer server(c.response);
        auto outcome = boost::asio::co_spawn(caller, fetch(loop, server.url(), c.limit), boost::asio::use_future);
        // run() leaves the context stopped once its work is done; without restart() the next
        // case's run() would return at once and outcome.get() would block for good.
        caller.restart();
        caller.run();
        WholeBody body = outcome.get();
        EXPECT_EQ(body.end, c.end);
        EXPECT_EQ(body.bytes.size(), c.kept);
        const std::string sent = c.name.starts_with("gzip") ? text : std::string("hello");
        // The kept bytes must be the start of the decoded body: "hello" with a limit of 4 leaves
        // "hell".
        EXPECT_EQ(body.bytes, sent.substr(0, c.kept));
    }
}

}  // namespace
}  // namespace zolvet::http
