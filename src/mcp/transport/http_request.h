// One HTTP request to the MCP endpoint as its checks see it, and the reading
// of it from a connection: the head through Beast's parser, then the body
// with its 1 MiB cap (the interim 100 answer first when the client asked for
// one). Several requests may follow on one keep-alive connection. Runs on the
// request-handler thread that owns the connection.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "mcp/client_id.h"

namespace zolvet::mcp {

inline constexpr std::size_t kMaxRequestBody = 1048576;
inline constexpr std::size_t kMaxRequestHead = 65536;

struct McpHttpRequest {
    std::string method;
    std::string path;        // the target up to its first "?", "/" when that is empty
    RequestHeaders headers;  // request order, names in ASCII lower case, values as sent
    std::string body;        // empty when too_large
    bool too_large = false;  // declared or sent more than 1 MiB; its bytes were dropped
    bool keep_alive = false; // the connection may carry another request after the answer
};

enum class ReadOutcome {
    Request,  // a request (possibly too_large) to check and answer
    Closed,   // the peer closed or went quiet before a new request began
    Failed,   // a request that could not be read: answer 400 and close
};

struct ReadRequest {
    ReadOutcome outcome = ReadOutcome::Closed;
    McpHttpRequest request;
};

namespace detail {

McpHttpRequest request_from_head(const boost::beast::http::request_header<>& head);
bool wants_continue(const boost::beast::http::request_header<>& head);

}  // namespace detail

// Reads the next request. `Stream` is a blocking stream (a socket); a read
// time-out or stop is the stream's own (it then reports an error, which ends
// the connection).
template <class Stream>
ReadRequest read_mcp_request(Stream& stream, boost::beast::flat_buffer& buffer) {
    namespace http = boost::beast::http;
    ReadRequest read;
    http::request_parser<http::empty_body> head_parser;
    head_parser.header_limit(kMaxRequestHead);
    head_parser.body_limit(boost::none);  // a declared length over the cap is answered, not a read error
    boost::system::error_code ec;
    http::read_header(stream, buffer, head_parser, ec);
    if (ec) {
        bool nothing_sent = ec == http::error::end_of_stream || (buffer.size() == 0 && !head_parser.got_some());
        read.outcome = nothing_sent ? ReadOutcome::Closed : ReadOutcome::Failed;
        return read;
    }
    read.request = detail::request_from_head(head_parser.get());
    read.request.keep_alive = head_parser.get().keep_alive();
    read.outcome = ReadOutcome::Request;
    if (auto declared = head_parser.content_length(); declared && *declared > kMaxRequestBody) {
        read.request.too_large = true;
        read.request.keep_alive = false;  // the unread body would be taken for the next request
        return read;
    }
    if (head_parser.is_done()) return read;
    if (detail::wants_continue(head_parser.get())) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        boost::asio::write(stream, boost::asio::buffer(kContinue.data(), kContinue.size()), ec);
        if (ec) {
            read.outcome = ReadOutcome::Failed;
            return read;
        }
    }
    http::request_parser<http::string_body> body_parser(std::move(head_parser));
    body_parser.body_limit(kMaxRequestBody);
    http::read(stream, buffer, body_parser, ec);
    if (ec == http::error::body_limit) {
        read.request.too_large = true;
        read.request.keep_alive = false;
        return read;
    }
    if (ec) {
        read.outcome = ReadOutcome::Failed;
        return read;
    }
    read.request.body = std::move(body_parser.get().body());
    read.request.keep_alive = body_parser.get().keep_alive();
    return read;
}

}  // namespace zolvet::mcp
