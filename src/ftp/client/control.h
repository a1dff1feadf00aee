// Our FTP/FTPS client: one control connection (plain, or TLS after AUTH TLS)
// and passive data connections, all awaited by coroutines. Every wait races
// a timer, so a silent server costs one suspended coroutine until its limit.
// One operation at a time: the session's lock serialises callers. Failures
// throw FtpError carrying the client's text ("Connection error: ...",
// "Invalid response: [code] ...", "Secure error: ...").
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ftp/client/reply.h"

namespace zolvet::ftp {

// The client's own failure; its text is the detail of the caller's message.
class FtpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::chrono::seconds kControlTimeout{30};
inline constexpr std::chrono::seconds kDataTimeout{30};
// A listing larger than this is refused rather than collected.
inline constexpr std::size_t kMaxListingBytes = 256 * 1024 * 1024;

class FtpControl {
public:
    // Connects to host:port (each address tried with a 15 s limit) and reads
    // the greeting. Throws std::runtime_error-derived Error texts for the TCP
    // step ("cannot resolve ...", "cannot connect to ...") and FtpError for
    // the greeting.
    static boost::asio::awaitable<std::unique_ptr<FtpControl>> open(boost::asio::any_io_executor io,
                                                                      std::string host, std::uint16_t port);
    ~FtpControl();
    FtpControl(const FtpControl&) = delete;
    FtpControl& operator=(const FtpControl&) = delete;

    // AUTH TLS, the handshake (certificate verified against the default
    // trust store and `host`), PBSZ 0 and PROT P.
    boost::asio::awaitable<void> upgrade_tls(std::string host);
    boost::asio::awaitable<void> login(std::string user, std::string password);
    // Callers pass literals or named strings: a temporary inside a co_await
    // expression is destroyed twice by GCC 12.
    // Sends one command and reads its reply; a reply of 400 or more throws.
    boost::asio::awaitable<FtpReply> command(std::string_view line);
    // Sends one command and reads its reply whatever the code.
    boost::asio::awaitable<FtpReply> exchange(std::string_view line);
    boost::asio::awaitable<std::string> pwd();
    // The lines of LIST <argument>, read whole before returning.
    boost::asio::awaitable<std::vector<std::string>> list(std::string argument);
    // NOOP with its own reply limit.
    boost::asio::awaitable<void> noop(std::chrono::milliseconds limit);
    // QUIT; its reply or failure is ignored.
    boost::asio::awaitable<void> quit();

    void set_read_timeout(std::chrono::milliseconds limit) { read_timeout_ = limit; }
    std::chrono::milliseconds read_timeout() const { return read_timeout_; }
    bool is_tls() const;

private:
    struct Impl;
    explicit FtpControl(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    std::chrono::milliseconds read_timeout_ = kControlTimeout;
};

}  // namespace zolvet::ftp
