// Stands in for the endpoint until it is built: every request is answered
// 503 with an empty body. Replace this file by the endpoint's definition of
// handle_mcp_http_request().
#include "mcp/transport/request_handler.h"

namespace zolvet::mcp {

boost::asio::awaitable<void> handle_mcp_http_request(McpHttpExchange& exchange, const RequestContextFactory&,
                                                     const StopFlag&) {
    McpHttpAnswer unavailable{503, {}, {}};
    co_await exchange.respond(std::move(unavailable));
}

}  // namespace zolvet::mcp
