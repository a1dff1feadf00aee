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
#include <functional>
#include <memory>
#include <optional>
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

// A command line (a verb and its argument, no line end) may hold neither
// CR nor LF: RFC 959 arguments cannot, and a line break inside a path or a
// user name would end the command early and send the rest as another one.
// Nor NUL, which a server reads as the end of the argument, so that it acts
// on another path than the one named. Throws FtpError for such a line; every command checks its line before
// anything of it is sent.
void refuse_line_break(std::string_view command_line);

inline constexpr std::chrono::seconds kControlTimeout{30};
inline constexpr std::chrono::seconds kDataTimeout{30};
// Each wait after one that ran out, until the server answers again.
inline constexpr std::chrono::seconds kSilentTimeout{2};
// A listing larger than this is refused rather than collected: the LIST
// text of FTP, what is kept of an SFTP server's names.
inline constexpr std::size_t kMaxListingBytes = 256 * 1024 * 1024;
inline constexpr std::string_view kListingTooLarge = "Connection error: the listing is too large";

// The size a SIZE reply gives; FtpError "Response contains an invalid
// syntax" for any reply but 213 with a number first.
std::uint64_t size_of_reply(const FtpReply& reply);

class FtpControl;

// One RETR or STOR in progress on its data connection. The session's lock
// is held until finish() or abort() has run. Every wait has the data limit.
class FtpDataStream {
public:
    struct Impl;  // opaque: the data connection; made by FtpControl only
    explicit FtpDataStream(std::unique_ptr<Impl> impl);
    ~FtpDataStream();
    FtpDataStream(const FtpDataStream&) = delete;
    FtpDataStream& operator=(const FtpDataStream&) = delete;

    // Up to `size` bytes of a download; 0 at its end.
    boost::asio::awaitable<std::size_t> read_some(char* data, std::size_t size);
    // All of `bytes` of an upload.
    boost::asio::awaitable<void> write_all(std::string_view bytes);
    // Ends the data connection (close_notify on TLS) and reads the final
    // reply; a reply of 400 or more throws.
    boost::asio::awaitable<void> finish();
    // Gives the transfer up: ABOR, and the replies it brings.
    boost::asio::awaitable<void> abort();

private:
    std::unique_ptr<Impl> impl_;
};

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
    // The bytes of LIST <argument>, read whole before returning; its lines
    // are split in place by next_listing_line (ftp/client/list_line.h).
    // At most `limit` bytes of the listing are kept: past them it fails with
    // kListingTooLarge.
    boost::asio::awaitable<std::string> list(std::string argument, std::size_t limit = kMaxListingBytes);
    // SIZE of a file in binary type (TYPE I is sent first: a server may
    // refuse SIZE or count line ends differently in ASCII type).
    boost::asio::awaitable<std::uint64_t> size(std::string path);
    // RETR and STOR as data streams.
    boost::asio::awaitable<std::unique_ptr<FtpDataStream>> retrieve(std::string path);
    boost::asio::awaitable<std::unique_ptr<FtpDataStream>> store(std::string path);
    // NOOP with its own reply limit.
    boost::asio::awaitable<void> noop(std::chrono::milliseconds limit);
    // QUIT; its reply or failure is ignored.
    boost::asio::awaitable<void> quit();

    // Whether the server closed the control connection, and its words: the
    // text every later step fails with, at once.
    std::optional<std::string> lost() const;
    // Called once, on the thread that found it, when the server closes the
    // control connection (at once when it already has).
    void on_lost(std::function<void(const std::string&)> hook);

    void set_read_timeout(std::chrono::milliseconds limit) { read_timeout_ = limit; }
    std::chrono::milliseconds read_timeout() const { return read_timeout_; }
    bool is_tls() const;

    struct Impl;  // opaque: the connection's sockets and TLS state

private:
    explicit FtpControl(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    std::chrono::milliseconds read_timeout_ = kControlTimeout;
};

}  // namespace zolvet::ftp
