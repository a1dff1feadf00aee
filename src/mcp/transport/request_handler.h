// The seam between the MCP server's transport and its endpoint: the
// transport accepts connections, reads each request's head and hands it to
// handle_mcp_http_request, which judges the head (Host, Origin, token, ...),
// takes a place in flight only for a request that passed, reads the body
// and answers it (or takes the connection over for an event stream). A peer
// not yet judged holds no place that agents share.
//
// handle_mcp_http_request is defined by the endpoint; until it exists,
// request_handler_unfilled.cpp answers every request 503 with an empty body.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mcp/client_id.h"
#include "mcp/request_context.h"
#include "mcp/transport/raw_writer.h"

namespace zolvet::mcp {

struct McpHttpHead {
    std::string method;      // as received
    std::string target;      // the request target as received, query included
    RequestHeaders headers;  // in request order, names lower-cased (ASCII), values as received
    unsigned version = 11;   // 10 or 11
    bool keep_alive = true;
    bool expects_continue = false;  // "Expect: 100-continue"
    std::optional<std::uint64_t> content_length;  // as declared; none for a chunked body
};

struct McpHttpAnswer {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // written in this order
    std::string body;                                          // Content-Length is the transport's
};

struct McpBodyRead {
    enum class Outcome { Read, TooLarge, Failed };
    Outcome outcome = Outcome::Failed;
    std::string body;  // Read only
};

// One request on its connection. Every member runs on the connection's strand.
class McpHttpExchange {
public:
    virtual ~McpHttpExchange() = default;
    virtual const McpHttpHead& head() const = 0;
    // Takes one of the places of requests in flight, held until the
    // exchange ends. Over the cap the request is answered 503 with an empty
    // body, the connection closes, and false comes back.
    virtual boost::asio::awaitable<bool> enter_in_flight() = 0;
    // Reads the whole body, at most `limit` bytes: a declared length over
    // the limit is not read at all, and a body that grows past it is
    // dropped; both give TooLarge. A client that asked for it gets
    // "100 Continue" first. A second call answers the first one's outcome.
    virtual boost::asio::awaitable<McpBodyRead> read_body(std::size_t limit) = 0;
    // Writes the answer; a peer that has gone is ignored. One answer per request.
    virtual boost::asio::awaitable<void> respond(McpHttpAnswer answer) = 0;
    // Hands the connection over (nothing answered yet): the transport writes
    // nothing more on it, and releasing the writer closes it.
    virtual std::unique_ptr<RawConnectionWriter> take_raw_writer() = 0;
};

using StopFlag = std::shared_ptr<std::atomic<bool>>;

boost::asio::awaitable<void> handle_mcp_http_request(McpHttpExchange& exchange, const RequestContextFactory& contexts,
                                                     const StopFlag& stop);

using McpRequestHandler =
    std::function<boost::asio::awaitable<void>(McpHttpExchange&, const RequestContextFactory&, const StopFlag&)>;

}  // namespace zolvet::mcp
