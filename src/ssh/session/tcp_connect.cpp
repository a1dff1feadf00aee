#include "ssh/session/tcp_connect.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "core/c_text.h"
#include "core/error.h"
#include "core/socket_setup.h"

namespace zolvet::ssh {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> connect_tcp_timeout(tcp::socket& socket, std::string host, std::uint16_t port,
                                          std::chrono::milliseconds per_address) {
    // An IPv6 literal is resolved without its brackets; a host given in
    // brackets has them removed for the resolver.
    // The resolver reads the name as a C string: "a\0b" would reach host a.
    if (holds_nul(host)) {
        throw Error(fmt::format("cannot resolve {}:{}: a host name must not contain a NUL character", host, port));
    }
    std::string name = host;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    tcp::resolver resolver(socket.get_executor());
    boost::system::error_code ec;
    auto results = co_await resolver.async_resolve(name, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw Error(fmt::format("cannot resolve {}:{}: {}", host, port, ec.message()));
    if (results.empty()) throw Error(fmt::format("no addresses found for {}:{}", host, port));
    std::string last_error;
    for (const auto& entry : results) {
        boost::system::error_code connect_ec;
        socket.close(connect_ec);
        asio::steady_timer timer(socket.get_executor(), per_address);
        auto outcome = co_await (socket.async_connect(entry.endpoint(), asio::redirect_error(asio::use_awaitable, connect_ec)) ||
                                 timer.async_wait(asio::use_awaitable));
        if (outcome.index() == 0 && !connect_ec) {
            // Key exchange, SFTP requests, keystrokes and FTP commands are
            // each a small write the peer answers.
            set_up_exchange_socket(socket);
            co_return;
        }
        last_error = outcome.index() == 1 ? "connection timed out" : connect_ec.message();
    }
    boost::system::error_code ignored;
    socket.close(ignored);
    throw Error(fmt::format("cannot connect to {}:{}: {}", host, port, last_error));
}

}  // namespace zolvet::ssh
