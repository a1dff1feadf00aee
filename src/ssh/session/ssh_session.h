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

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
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

    // Runs one libssh2 call made outside call() (a reader's own loop): its
    // reads end with "would block" after `slice`, so a peer that never
    // stops sending (packets libssh2 skips) cannot keep it inside libssh2.
    template <class F>
    auto bounded(F&& fn, std::chrono::milliseconds slice = kDirectSlice) {
        struct Restore {
            SshSession& s;
            std::chrono::steady_clock::time_point saved;
            ~Restore() { s.input_deadline_ = saved; }
        } restore{*this, input_deadline_};
        input_deadline_ = std::min(input_deadline_, std::chrono::steady_clock::now() + slice);
        return fn();
    }
    static constexpr std::chrono::milliseconds kDirectSlice{1'000};
    // The most bytes taken from the server before its identification line
    // ends; past it the session reads nothing more.
    static constexpr std::size_t kBannerLimit = 64 * 1024;

    // Input bytes the server reported taking through "ignore" messages it
    // sends in place of an echo (a terminal in line mode with echo off):
    // each message is as long as its write to the terminal. Grows inside
    // libssh2 calls on this session.
    std::uint64_t ignored_echo_bytes() const { return ignored_echo_bytes_; }

    // Puts the host-key algorithms of a saved key of type `key_type` (an
    // SSH key type name) first in the handshake's preference, the rest in
    // libssh2's order; a type libssh2 cannot use changes nothing.
    void prefer_host_key_type(std::string_view key_type);
    // Puts AES-GCM first among the ciphers of both directions where the
    // processor computes AES, the rest in libssh2's order. Every session
    // takes it at connect.
    void prefer_fast_ciphers();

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
    // Puts the names of `first` that libssh2 knows first in `method`'s
    // preference, the rest in libssh2's order; none known changes nothing.
    void prefer_methods(int method, std::initializer_list<std::string_view> first);
    struct SessionFree {
        void operator()(LIBSSH2_SESSION* s) const;
    };
    SshSession(boost::asio::ip::tcp::socket socket, LIBSSH2_SESSION* session);
    // libssh2's receive callback: the socket's recv, answering "would
    // block" once the running call's deadline has passed or the server sent
    // more than kBannerLimit bytes without its identification line.
    static long receive(int fd, void* buffer, std::size_t length, int flags, void** abstract);
    void note_banner_bytes(const char* data, std::size_t length);
    static void ignore_message(LIBSSH2_SESSION* session, const char* message, int length, void** abstract);

    // The blocks libssh2 holds for this session; what it still holds once
    // the session is freed (a key it never gives back) is wiped and freed
    // then. Declared before the session, so it outlives it.
    struct LiveBlocks;
    std::unique_ptr<LiveBlocks> blocks_;
    // The blocks of the session libssh2's callbacks are called for.
    static LiveBlocks* blocks_of(void** abstract);
    friend void* session_alloc(std::size_t count, void** abstract);
    friend void session_free(void* ptr, void** abstract);
    friend void* session_realloc(void* ptr, std::size_t count, void** abstract);

    boost::asio::ip::tcp::socket socket_;
    std::unique_ptr<LIBSSH2_SESSION, SessionFree> session_;
    AsyncLock lock_;  // one libssh2 call at a time on this session
    std::chrono::milliseconds timeout_{15'000};
    // Reads inside libssh2 stop here (max: no call running).
    std::chrono::steady_clock::time_point input_deadline_ = std::chrono::steady_clock::time_point::max();
    // Before the server's identification line: bytes seen, the start of the
    // current line, and whether reading stopped for good.
    bool banner_done_ = false;
    bool input_refused_ = false;
    std::size_t banner_bytes_ = 0;
    std::string banner_line_start_;
    std::uint64_t ignored_echo_bytes_ = 0;
};

// Public-key authentication from a key held in memory (never written to
// disk); a line feed is appended when the text lacks one. Throws Error
// "ssh key auth failed: ...".
boost::asio::awaitable<void> ssh_userauth_private_key(SshSession& session, std::string username,
                                                      std::string_view private_key,
                                                      std::optional<std::string_view> passphrase);

}  // namespace zolvet::ssh
