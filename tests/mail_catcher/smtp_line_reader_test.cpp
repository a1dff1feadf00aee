#include "mail_catcher/smtp_line_reader.h"

#include <gtest/gtest.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <string>
#include <vector>

namespace zolvet::mail_catcher {
namespace {

namespace asio = boost::asio;

// A peer that hands out its bytes in reads of at most `step` bytes, then ends.
class ChunkedPeer {
public:
    ChunkedPeer(asio::io_context& io, std::string_view bytes, std::size_t step) : io_(io), bytes_(bytes), step_(step) {}

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& into) {
                boost::system::error_code ec;
                std::size_t n = 0;
                if (at_ == bytes_.size()) {
                    ec = asio::error::eof;
                } else {
                    n = asio::buffer_copy(into, asio::buffer(bytes_.data() + at_, std::min(step_, bytes_.size() - at_)));
                    at_ += n;
                }
                asio::post(io_, [handler = std::move(handler), ec, n]() mutable { std::move(handler)(ec, n); });
            },
            token, buffers);
    }

private:
    asio::io_context& io_;
    std::string_view bytes_;
    std::size_t step_;
    std::size_t at_ = 0;
};

struct Watch {
    bool timed_out = false;
};

struct Read {
    LineStatus status;
    std::string line;
    bool operator==(const Read&) const = default;
};

struct Reads {
    std::vector<Read> reads;
    std::size_t largest_buffer = 0;
};

// Every read until End (or anything else that is not a line).
Reads read_all(std::string_view bytes, std::size_t step, std::size_t limit) {
    asio::io_context io;
    ChunkedPeer peer(io, bytes, step);
    Watch watch;
    Reads out;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            LineReader reader(peer, watch);
            std::string_view line;
            for (;;) {
                const LineStatus status = co_await reader.read_line(line, limit);
                out.reads.push_back({status, std::string(line)});
                out.largest_buffer = std::max(out.largest_buffer, reader.buffer_capacity());
                if (status != LineStatus::Line && status != LineStatus::TooLong) co_return;
            }
        },
        asio::detached);
    io.run();
    return out;
}

Read line(std::string text) { return {LineStatus::Line, std::move(text)}; }
const Read kTooLong{LineStatus::TooLong, {}};
const Read kEnd{LineStatus::End, {}};

// Lines come out whole however the bytes arrive, also when they cross
// reads of the reader's buffer; the limit counts a CR and not the LF.
TEST(SmtpLineReader, LinesAcrossReadsAndTheLimit) {
    constexpr std::size_t kLimit = 65'536;
    const std::string a(kLimit - 1, 'a');
    const std::string b(kLimit, 'b');
    const std::string c(10'000, 'c');
    const std::string input = "HELO x\r\n" + a + "\r\n" + b + "\r\n" + b + "\n" + b + "b\n" + c + "\r\nbare\n\r\ntail\r";
    const std::vector<Read> expected = {
        line("HELO x"), line(a), kTooLong, line(b), kTooLong, line(c), line("bare"), line(""), line("tail\r"), kEnd,
    };
    for (std::size_t step : {1'000'000u, 8192u, 8191u, 4097u, 7u}) {
        SCOPED_TRACE(step);
        Reads got = read_all(input, step, kLimit);
        EXPECT_EQ(got.reads, expected);
        EXPECT_LE(got.largest_buffer, kLimit + 8192);
    }
    EXPECT_EQ(read_all("", 8192, kLimit).reads, std::vector<Read>{kEnd});
    EXPECT_EQ(read_all("x\n", 8192, kLimit).reads, (std::vector<Read>{line("x"), kEnd}));
}

// One 25 MiB line without a line feed is looked through, never held: the
// reader keeps its one buffer and reports one over-long line.
TEST(SmtpLineReader, AHugeLineWithoutLineFeedStaysBounded) {
    constexpr std::size_t kLimit = 65'536;
    std::string input(26'214'401, 'x');
    Reads got = read_all(input, 65'536, kLimit);
    EXPECT_EQ(got.reads, (std::vector<Read>{kTooLong, kEnd}));
    EXPECT_LE(got.largest_buffer, kLimit + 8192);
    input += "\r\nQUIT\r\n";
    got = read_all(input, 65'536, kLimit);
    EXPECT_EQ(got.reads, (std::vector<Read>{kTooLong, line("QUIT"), kEnd}));
}

}  // namespace
}  // namespace zolvet::mail_catcher
