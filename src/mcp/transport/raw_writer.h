// A request's connection after the transport handed it over: the writer
// puts bytes on the wire itself (an event stream writes its own response
// head). Releasing the writer closes the connection.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

namespace zolvet::mcp {

class RawConnectionWriter {
public:
    virtual ~RawConnectionWriter() = default;
    // Writes every byte; false once the peer has gone or a write failed.
    // Runs on the connection's strand.
    virtual boost::asio::awaitable<bool> write_all(std::string bytes) = 0;
};

}  // namespace zolvet::mcp
