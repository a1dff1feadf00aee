// The owner of one libssh2 session, shared by SFTP, SSH terminals and git
// over SSH. libssh2 runs in non-blocking mode: every call is retried when
// the session's socket is ready on the event loop, raced against the
// session's time-out, so no thread waits for an SSH server. One
// asynchronous lock per session admits one libssh2 call at a time.
// Coroutines on a strand call everything here.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async_lock.h"

typedef struct _LIBSSH2_SESSION LIBSSH2_SESSION;
typedef struct _LIBSSH2_SFTP LIBSSH2_SFTP;

namespace zolvet::ssh {

// libssh2's error for `rc` as the SSH layer words it: "[Session(n)] message".
std::string session_error_text(LIBSSH2_SESSION* session, int rc);
// The fixed message of a session error number (-2 to -51).
std::string_view session_error_message(int rc);
// The fixed message of an SFTP status code.
std::string_view sftp_status_message(unsigned long status);
// The detail of an SFTP call's failure: "[SFTP(status)] message" for a
// status the server sent, else the session's error.
std::string sftp_error_text(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp, int rc);

class SshSession {
public:
    // TCP connect (connect_tcp_timeout) and a new libssh2 session in
    // non-blocking mode. Throws Error "ssh session init failed: ..." and the
    // connect's texts.
    static boost::asio::awaitable<std::unique_ptr<SshSession>> connect(boost::asio::any_io_executor io,
                                                                         std::string host, std::uint16_t port);
    ~SshSession();
    SshSession(const SshSession&) = delete;
    SshSession& operator=(const SshSession&) = delete;

    LIBSSH2_SESSION* raw() const { return session_.get(); }
    int socket_fd() { return socket_.native_handle(); }
    // For callers that drive libssh2 themselves (a terminal's reader) and
    // wait for the socket in the direction libssh2 names.
    boost::asio::ip::tcp::socket& socket() { return socket_; }

    // Runs `fn` (a libssh2 call answering a libssh2 return code) until it
    // stops asking to be called again, waiting for the socket in between.
    // Past the time-out the answer is LIBSSH2_ERROR_TIMEOUT. `fn` is a named
    // value of the caller: GCC 12 destroys a temporary handed to a coroutine
    // twice.
    boost::asio::awaitable<int> call(const std::function<int()>& fn);

    std::chrono::milliseconds timeout() const { return timeout_; }
    void set_timeout(std::chrono::milliseconds limit) { timeout_ = limit; }

    // The server's host key blob and libssh2's type code; nullopt without one.
    struct HostKey {
        std::vector<unsigned char> blob;
        int type = 0;
    };
    std::optional<HostKey> host_key() const;

    // SSH disconnect with reason 11 and "disconnect"; failures ignored.
    boost::asio::awaitable<void> disconnect();

    // Ends the connection under libssh2 so that freeing its channels and
    // the session cannot wait for the peer: the socket stops sending and
    // receiving (its descriptor stays open until the session is freed, so
    // libssh2 never writes to a reused number), and libssh2 runs blocking,
    // where it fails at once instead of asking to be called again.
    void shut_down_for_free() noexcept;

private:
    struct SessionFree {
        void operator()(LIBSSH2_SESSION* s) const;
    };
    SshSession(boost::asio::ip::tcp::socket socket, LIBSSH2_SESSION* session);

    boost::asio::ip::tcp::socket socket_;
    std::unique_ptr<LIBSSH2_SESSION, SessionFree> session_;
    AsyncLock lock_;  // one libssh2 call at a time on this session
    std::chrono::milliseconds timeout_{15'000};
};

// Public-key authentication from a key held in memory (never written to
// disk); a line feed is appended when the text lacks one. Throws Error
// "ssh key auth failed: ...".
boost::asio::awaitable<void> ssh_userauth_private_key(SshSession& session, std::string username,
                                                      std::string_view private_key,
                                                      std::optional<std::string_view> passphrase);

}  // namespace zolvet::ssh
