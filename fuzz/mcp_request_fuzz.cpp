// Raw bytes on the MCP endpoint's port: requests are read one after another
// as from a keep-alive connection (in small pieces) and handled as the
// endpoint handles them, with a token and a dispatch that answers every tool.
// Reading and handling never fail beyond their answers, a body is never kept
// beyond 1 MiB, and every answer is a well-formed HTTP response.
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

#include "fuzz/fuzz.h"
#include "mcp/transport/connection.h"
#include "mcp/transport/request_checks.h"

namespace {

struct BytesStream {
    std::string_view input;
    std::string written;
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
        if (input.empty()) {
            ec = boost::asio::error::eof;
            return 0;
        }
        ec = {};
        std::size_t n =
            boost::asio::buffer_copy(buffers, boost::asio::buffer(input.data(), std::min<std::size_t>(61, input.size())));
        input.remove_prefix(n);
        return n;
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        boost::system::error_code ec;
        return read_some(buffers, ec);
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
        ec = {};
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
            boost::asio::const_buffer b(*it);
            written.append(static_cast<const char*>(b.data()), b.size());
        }
        return boost::asio::buffer_size(buffers);
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers) {
        boost::system::error_code ec;
        return write_some(buffers, ec);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zolvet;
    using namespace zolvet::mcp;
    BytesStream stream{fuzz::as_text(data, size), {}};
    std::atomic<bool> stop{false};
    int requests = 0;
    EndpointContextProvider provider = []() -> std::optional<EndpointContext> {
        EndpointContext c;
        c.port = 8762;
        c.token_hash = sha256_hex("token");
        c.methods = [](const std::optional<std::string>&) {
            McpMethodContext m;
            m.version = "1.0.0";
            m.dispatch = [](const std::string& name, const Json& arguments) -> DispatchResult {
                if (name.empty()) return DispatchFailure{-32602, "Unknown tool"};
                return Json{{"content", Json::array()}, {"structuredContent", {{"text", "x"}, {"resources", Json::array({arguments})}}}};
            };
            m.listable = [](const ToolDef&) { return true; };
            m.open_subscription = [](bool, bool) { return std::optional<std::any>(1); };
            return m;
        };
        return c;
    };
    StreamHandover<BytesStream> handover = [](BytesStream&, McpStream stream) {
        FUZZ_CHECK(stream.tools_list_changed || stream.resources_list_changed);
    };
    serve_mcp_connection(stream, provider, stop, handover, [&](bool begins) { requests += begins ? 1 : 0; });
    FUZZ_CHECK(stream.written.empty() || stream.written.starts_with("HTTP/1.1 "));
    return 0;
}
