// The TCP connect that FTP, FTPS, SFTP and SSH sessions share: the system
// resolver, then each address in turn with 15 s to connect.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace zolvet::ssh {

inline constexpr std::chrono::seconds kConnectTimeout{15};

// Connects `socket` (closed on entry) and sets it up as an exchange socket
// (set_up_exchange_socket). Throws Error "cannot resolve <host>:<port>: ...",
// "no addresses found for <host>:<port>" or "cannot connect to <host>:<port>: ...".
boost::asio::awaitable<void> connect_tcp_timeout(boost::asio::ip::tcp::socket& socket, std::string host,
                                                 std::uint16_t port,
                                                 std::chrono::milliseconds per_address = kConnectTimeout);

}  // namespace zolvet::ssh
