// The mock server's request reader fed raw connection bytes in reads of any
// size, one request after another on a kept-alive connection as the server
// does: any bytes end in requests with a method and well-formed header
// fields, or in the error that closes the connection; bodies of any length or
// transfer coding are read past without being kept, and every request moves
// the reader forward.
// Input: a byte for the read sizes, then the bytes.
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/system_error.hpp>

#include "fuzz/fuzz.h"
#include "mock/server/http_request_reader.h"

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace mock = zolvet::mock_server;

namespace {

constexpr std::size_t kSmallestRequest = 16;  // "A / HTTP/1.1\r\n\r\n"

class ChunkedBytes {
public:
    ChunkedBytes(std::string_view bytes, std::size_t cycle) : bytes_(bytes), cycle_(cycle) {}

    template <class Buffers>
    std::size_t read_some(const Buffers& into, boost::system::error_code& ec) {
        ec = {};
        if (at_ == bytes_.size()) {
            ec = asio::error::eof;
            return 0;
        }
        const std::size_t want = std::min(reads_++ % cycle_ + 1, bytes_.size() - at_);
        const std::size_t n = asio::buffer_copy(into, asio::buffer(bytes_.data() + at_, want));
        at_ += n;
        return n;
    }

    template <class Buffers>
    std::size_t read_some(const Buffers& into) {
        boost::system::error_code ec;
        const std::size_t n = read_some(into, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

private:
    std::string_view bytes_;
    std::size_t cycle_;
    std::size_t at_ = 0;
    std::size_t reads_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    ChunkedBytes connection(zolvet::fuzz::as_text(data + 1, size - 1), data[0] % 64 + 1);
    boost::beast::flat_buffer buffer;
    for (std::size_t requests = 1;; ++requests) {
        bhttp::request_parser<mock::DiscardBody> parser;
        parser.body_limit(boost::none);
        parser.header_limit(mock::kHeaderLimit);
        boost::system::error_code ec;
        bhttp::read_header(connection, buffer, parser, ec);
        if (!ec && !parser.is_done()) bhttp::read(connection, buffer, parser, ec);
        if (ec) break;
        FUZZ_CHECK(requests * kSmallestRequest <= size);
        const auto& message = parser.get();
        FUZZ_CHECK(!mock::method_name(message).empty());
        FUZZ_CHECK(!message.target().empty());
        for (const auto& field : message) {
            FUZZ_CHECK(!field.name_string().empty());
            FUZZ_CHECK(field.value().find_first_of("\r\n") == boost::beast::string_view::npos);
        }
        if (!message.keep_alive()) break;
    }
    return 0;
}
