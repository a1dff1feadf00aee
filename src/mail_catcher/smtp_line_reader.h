// The SMTP server's line input: lines split at LF (a CR before it dropped),
// each held to a byte limit however it arrives. Internal to smtp.cpp; a
// template only so the fuzz target can feed it bytes without a socket.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace zolvet::mail_catcher {

enum class LineStatus { Line, TooLong, End, ReadError, TimedOut };

// Buffered line input of one connection (8 KiB reads). Over-long lines are
// dropped as they stream in, so a line never holds more than the limit.
// `Watch` has the session's `timed_out` flag: a read that ends after the
// deadline passed reports TimedOut.
template <class Stream, class Watch>
class LineReader {
public:
    LineReader(Stream& socket, const Watch& watch) : socket_(socket), watch_(watch) {}

    boost::asio::awaitable<LineStatus> read_line(std::string& line, std::size_t max_line_bytes) {
        line.clear();
        bool too_long = false;
        for (;;) {
            if (begin_ == end_) {
                if (eof_) {
                    if (too_long) co_return LineStatus::TooLong;
                    co_return line.empty() ? LineStatus::End : LineStatus::Line;
                }
                if (watch_.timed_out) co_return LineStatus::TimedOut;
                auto [ec, n] = co_await socket_.async_read_some(boost::asio::buffer(buffer_),
                                                          boost::asio::as_tuple(boost::asio::use_awaitable));
                if (watch_.timed_out) co_return LineStatus::TimedOut;
                if (ec == boost::asio::error::eof) {
                    eof_ = true;
                    continue;
                }
                if (ec) co_return LineStatus::ReadError;
                begin_ = 0;
                end_ = n;
                continue;
            }
            std::string_view available(buffer_.data() + begin_, end_ - begin_);
            std::size_t lf = available.find('\n');
            std::string_view chunk = available.substr(0, lf);
            if (!too_long) {
                if (line.size() + chunk.size() > max_line_bytes) {
                    too_long = true;
                    std::string().swap(line);
                } else {
                    line.append(chunk);
                }
            }
            if (lf == std::string_view::npos) {
                begin_ = end_;
                continue;
            }
            begin_ += lf + 1;
            if (too_long) co_return LineStatus::TooLong;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            co_return LineStatus::Line;
        }
    }

private:
    Stream& socket_;
    const Watch& watch_;
    std::array<char, 8192> buffer_{};
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool eof_ = false;
};

}  // namespace zolvet::mail_catcher
