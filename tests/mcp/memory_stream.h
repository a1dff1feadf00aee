// A blocking stream over bytes in memory, for reading requests exactly as a
// client wrote them: reads hand out the input in pieces of at most
// `piece` bytes, writes are collected.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <string>
#include <string_view>

namespace zolvet::mcp::test {

// The stream keeps only a view of the input, so the bytes passed in must outlive it. With input
// "abcdef" and a piece of 4, reads give "abcd", then "ef", then end of file.
struct MemoryStream {
    MemoryStream(std::string_view in, std::size_t piece_size) : input(in), piece(piece_size) {}

    std::string_view input;
    std::size_t piece;
    std::string written;

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
        // End of file is reported on the read after the last byte, with a count of 0, and not
        // together with the last bytes.
        if (input.empty()) {
            ec = boost::asio::error::eof;
            return 0;
        }
        ec = {};
        // The copy stops at the smallest of the caller's space, the piece and what is left. Only
        // the n bytes really copied are removed, so a small buffer loses no input.
        std::size_t n = boost::asio::buffer_copy(buffers, boost::asio::buffer(input.data(), std::min(piece, input.size())));
        input.remove_prefix(n);
        return n;
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        boost::system::error_code ec;
        std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
        ec = {};
        std::size_t n = 0;
        // One write may bring several buffers, so they are joined in sequence order and n is their
        // total.
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
            boost::asio::const_buffer b(*it);
            written.append(static_cast<const char*>(b.data()), b.size());
            n += b.size();
        }
        return n;
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers) {
        boost::system::error_code ec;
        return write_some(buffers, ec);
    }
};

}  // namespace zolvet::mcp::test
