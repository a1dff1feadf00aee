// How the mock server reads a request from the connection: Beast's parser
// with a bounded header and a body that is read (for the framing) but never
// kept. Internal to http_server.cpp, apart for its fuzz target.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/optional.hpp>

namespace zolvet::mock_server {

inline constexpr std::uint32_t kHeaderLimit = 64 * 1024;

// A request body the server reads and throws away: the answer never depends
// on it, but the connection's framing does.
struct DiscardBody {
    struct value_type {};
    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(boost::beast::http::header<isRequest, Fields>&, value_type&) {}
        void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }
        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
            ec = {};
            return boost::asio::buffer_size(buffers);
        }
        void finish(boost::beast::error_code& ec) { ec = {}; }
    };
};

// The standard name of the request's method, or the method as received
// upper-cased.
std::string method_name(const boost::beast::http::request_parser<DiscardBody>::value_type& request);

}  // namespace zolvet::mock_server
