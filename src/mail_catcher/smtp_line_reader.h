// The SMTP server's line input: lines split at LF (a CR before it dropped),
// each held to a byte limit however it arrives. Internal to smtp.cpp; a
// template only so the fuzz target can feed it bytes without a socket.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace zolvet::mail_catcher {

enum class LineStatus { Line, TooLong, End, ReadError, TimedOut };

// Buffered line input of one connection (8 KiB reads). A line is handed out
// as a view of the reader's own buffer, so message data is copied once, by
// whoever keeps it. A line that spans reads is gathered at the front of the
// buffer, which grows for it up to the limit plus one read; an over-long
// line is dropped as it streams in, so nothing beyond that is ever held.
// `Watch` has the session's `timed_out` flag: a read that ends after the
// deadline passed reports TimedOut.
template <class Stream, class Watch>
class LineReader {
public:
    static constexpr std::size_t kReadBytes = 8192;

    LineReader(Stream& socket, const Watch& watch)
        : socket_(socket), watch_(watch), buffer_(std::make_unique_for_overwrite<char[]>(kReadBytes)), capacity_(kReadBytes) {}

    // On Line, `line` views the line (without its LF and one CR before it)
    // until the next call; on every other status it is empty.
    boost::asio::awaitable<LineStatus> read_line(std::string_view& line, std::size_t max_line_bytes) {
        line = {};
        bool too_long = false;
        std::size_t scan = begin_;  // [begin_, scan) holds no line feed
        for (;;) {
            if (scan < end_) {
                const void* found = std::memchr(buffer_.get() + scan, '\n', end_ - scan);
                if (found) {
                    const auto lf = static_cast<std::size_t>(static_cast<const char*>(found) - buffer_.get());
                    const std::size_t start = begin_;
                    begin_ = lf + 1;
                    if (too_long || lf - start > max_line_bytes) co_return LineStatus::TooLong;
                    std::size_t length = lf - start;
                    if (length > 0 && buffer_[start + length - 1] == '\r') --length;
                    line = std::string_view(buffer_.get() + start, length);
                    co_return LineStatus::Line;
                }
                scan = end_;
                if (end_ - begin_ > max_line_bytes) too_long = true;
                // Nothing of an over-long line is kept: the rest is only looked through.
                if (too_long) begin_ = scan = end_;
            }
            if (eof_) {
                if (too_long) co_return LineStatus::TooLong;
                if (begin_ == end_) co_return LineStatus::End;
                line = std::string_view(buffer_.get() + begin_, end_ - begin_);
                begin_ = end_;
                co_return LineStatus::Line;
            }
            if (watch_.timed_out) co_return LineStatus::TimedOut;
            make_room(max_line_bytes);
            scan = end_;
            auto [ec, n] = co_await socket_.async_read_some(boost::asio::buffer(buffer_.get() + end_, kReadBytes),
                                                            boost::asio::as_tuple(boost::asio::use_awaitable));
            if (watch_.timed_out) co_return LineStatus::TimedOut;
            if (ec == boost::asio::error::eof) {
                eof_ = true;
                continue;
            }
            if (ec) co_return LineStatus::ReadError;
            end_ += n;
        }
    }

    // Whether a whole next line has already been read: the client sent it
    // without waiting for the reply to this one (pipelining).
    bool holds_a_line() const {
        return begin_ < end_ && std::memchr(buffer_.get() + begin_, '\n', end_ - begin_) != nullptr;
    }

    // Bytes the reader holds room for: at most the line limit plus one read.
    std::size_t buffer_capacity() const { return capacity_; }

private:
    // Room for one more read after the pending part of a line: the part is
    // moved to the front (a line crosses at most one read boundary per
    // read), and the buffer grows only while a long line is still within
    // the limit.
    void make_room(std::size_t max_line_bytes) {
        if (begin_ == end_) {
            begin_ = end_ = 0;
        } else if (capacity_ - end_ < kReadBytes && begin_ > 0) {
            std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        if (capacity_ - end_ < kReadBytes) {
            // Doubling, so a long line is moved a few times, not once per read;
            // a pending line is never over the limit, so this stays within
            // the limit plus one read.
            const std::size_t grown = std::max(end_ + kReadBytes, std::min(2 * capacity_, max_line_bytes + kReadBytes));
            auto bigger = std::make_unique_for_overwrite<char[]>(grown);
            std::memcpy(bigger.get(), buffer_.get() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
            buffer_ = std::move(bigger);
            capacity_ = grown;
        }
    }

    Stream& socket_;
    const Watch& watch_;
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_;
    std::size_t begin_ = 0;  // [begin_, end_) read and not yet consumed
    std::size_t end_ = 0;
    bool eof_ = false;
};

}  // namespace zolvet::mail_catcher
