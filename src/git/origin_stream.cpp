/*
 * Gives libgit2 a plain TCP stream that connects only to the server the current thread's
 * credentials belong to. Once register_origin_stream has run, libgit2 calls stream_init per
 * connection, which asks origin_allows before building the stream, and then drives it through
 * connect, read, write, close and free. The permitted server lives in the innermost
 * CredentialOrigin of the thread, so that object must be made on the thread that runs the git call
 * and outlive it. Sockets are non-blocking, and waits go through wait_for to honour the time-outs.
 */
#include "git/origin_stream.h"

#include <git2.h>
#include <git2/sys/errors.h>
#include <git2/sys/stream.h>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/c_text.h"
#include "core/socket_setup.h"
#include "git/error_text.h"

namespace zolvet::git {
namespace {

// Innermost live CredentialOrigin of this thread; null means connections are not restricted.
thread_local CredentialOrigin* t_origin = nullptr;

// Brings spellings of one host together: "[::1]" becomes "::1" and "example.com." becomes
// "example.com". The result borrows the caller's text.
std::string_view bare_host(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    return host;
}

// Records the text for libgit2 and hands the code back, so a callback can report and return in one
// statement.
int fail(int code, const std::string& text) {
    set_git_error_text(GIT_ERROR_NET, text);
    return code;
}

struct SocketStream {
    git_stream parent;  // first, as libgit2 requires
    std::string host;
    std::string port;
    int fd = -1;
};

// Valid only for streams made by stream_init, where `parent` sits at the start of a SocketStream.
SocketStream* self(git_stream* s) { return reinterpret_cast<SocketStream*>(s); }

// Waits for `events` on `fd` up to `timeout_ms` (0: without limit).
// 1 when ready, 0 on time-out, -1 on failure.
int wait_for(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    for (;;) {
        int rc = ::poll(&p, 1, timeout_ms > 0 ? timeout_ms : -1);
        if (rc < 0 && errno == EINTR) continue;
        // An error or hang-up on the socket also counts as ready; the caller's next socket call
        // then reports what happened.
        return rc < 0 ? -1 : (rc == 0 ? 0 : 1);
    }
}

// Tries the resolved addresses in turn, IPv4 or IPv6, and keeps the first that connects. The
// time-out applies to each address, so two silent ones at 5000 ms take about ten seconds.
int stream_connect(git_stream* s) {
    SocketStream* st = self(s);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const char* c_host = c_text_or_null(st->host);
    const char* c_port = c_text_or_null(st->port);
    if (!c_host || !c_port) return fail(-1, fmt::format("failed to resolve address for {}: {}", st->host, kNulByteText));
    if (int rc = ::getaddrinfo(c_host, c_port, &hints, &found); rc != 0) {
        return fail(-1, fmt::format("failed to resolve address for {}: {}", st->host, gai_strerror(rc)));
    }
    bool timed_out = false;
    int last_errno = 0;
    for (addrinfo* a = found; a; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            last_errno = errno;
            continue;
        }
        int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            int ready = wait_for(fd, POLLOUT, s->connect_timeout);
            int error = 0;
            socklen_t len = sizeof error;
            // A writable socket only means the attempt has ended. SO_ERROR tells whether it
            // succeeded, and reading it is what separates a refusal from a connection.
            if (ready == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0) {
                rc = 0;
            } else {
                timed_out = timed_out || ready == 0;
                last_errno = ready == 0 ? ETIMEDOUT : error;
            }
        } else if (rc != 0) {
            last_errno = errno;
        }
        if (rc == 0) {
            set_up_exchange_socket(fd);
            st->fd = fd;
            ::freeaddrinfo(found);
            return 0;
        }
        ::close(fd);
    }
    ::freeaddrinfo(found);
    // One timed-out address is enough to report GIT_TIMEOUT, even if another failed for a
    // different reason.
    if (timed_out) return fail(GIT_TIMEOUT, fmt::format("could not connect to {}: timed out", st->host));
    return fail(-1, fmt::format("failed to connect to {}: {}", st->host, std::strerror(last_errno)));
}

// Reads first and waits only when nothing is there. It may return fewer bytes than asked, and 0
// means the peer has closed.
ssize_t stream_read(git_stream* s, void* data, size_t len) {
    SocketStream* st = self(s);
    for (;;) {
        ssize_t n = ::recv(st->fd, data, len, 0);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return fail(-1, fmt::format("error receiving data from socket: {}", std::strerror(errno)));
        }
        int ready = wait_for(st->fd, POLLIN, s->timeout);
        if (ready == 0) return fail(GIT_TIMEOUT, "read timed out");
        if (ready < 0) return fail(-1, fmt::format("error receiving data from socket: {}", std::strerror(errno)));
    }
}

ssize_t stream_write(git_stream* s, const char* data, size_t len, int) {
    SocketStream* st = self(s);
    std::size_t done = 0;
    while (done < len) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the process. If 6 of 10 bytes are taken, the next round sends from byte 6.
        ssize_t n = ::send(st->fd, data + done, len - done, MSG_NOSIGNAL);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return fail(-1, fmt::format("error sending data to socket: {}", std::strerror(errno)));
        }
        int ready = wait_for(st->fd, POLLOUT, s->timeout);
        if (ready == 0) return fail(GIT_TIMEOUT, "write timed out");
        if (ready < 0) return fail(-1, fmt::format("error sending data to socket: {}", std::strerror(errno)));
    }
    return static_cast<ssize_t>(done);
}

// Resetting fd to -1 makes a second close do nothing, which stream_free relies on after libgit2
// has already closed the stream.
int stream_close(git_stream* s) {
    SocketStream* st = self(s);
    if (st->fd >= 0) ::close(st->fd);
    st->fd = -1;
    return 0;
}

void stream_free(git_stream* s) {
    stream_close(s);
    delete self(s);
}

int stream_init(git_stream** out, const char* host, const char* port) {
    *out = nullptr;
    if (!host || !port) return fail(-1, "no host to connect to");
    // Checked before anything is allocated or resolved, so a redirect to another server ends
    // without a connection to it.
    if (!origin_allows(host, port)) {
        return fail(-1, fmt::format("cannot redirect to {}:{}: the credentials belong to another server", host, port));
    }
    // The parentheses zero the libgit2 fields not set below; without them those would hold
    // leftover memory.
    auto* st = new (std::nothrow) SocketStream();
    if (!st) return fail(-1, "out of memory");
    st->parent.version = GIT_STREAM_VERSION;
    // The program-wide limits, as libgit2's own socket takes them; a caller
    // may still set its own before connecting.
    git_libgit2_opts(GIT_OPT_GET_SERVER_CONNECT_TIMEOUT, &st->parent.connect_timeout);
    git_libgit2_opts(GIT_OPT_GET_SERVER_TIMEOUT, &st->parent.timeout);
    st->parent.connect = &stream_connect;
    st->parent.read = &stream_read;
    st->parent.write = &stream_write;
    st->parent.close = &stream_close;
    st->parent.free = &stream_free;
    st->host = host;
    st->port = port;
    *out = &st->parent;
    return 0;
}

}  // namespace

// Without a host, the first connection on this thread decides which server is permitted.
CredentialOrigin::CredentialOrigin() : previous_(t_origin) { t_origin = this; }

CredentialOrigin::CredentialOrigin(std::string host, std::uint16_t port)
    : host_(std::move(host)), port_(port), previous_(t_origin) {
    t_origin = this;
}

// Restores the enclosing origin, so nested objects must end in reverse order on the thread that
// made them.
CredentialOrigin::~CredentialOrigin() { t_origin = previous_; }

bool origin_allows(std::string_view host, std::string_view port) {
    CredentialOrigin* origin = t_origin;
    if (!origin) return true;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole text has to be a port from 1 to 65535: "443" passes, while "443x", "0" and "65536"
    // are refused.
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) return false;
    // The first permitted connection fixes host and port. After example.com:443, "EXAMPLE.com." on
    // 443 still matches, but port 80 does not.
    if (!origin->host_) {
        origin->host_ = std::string(bare_host(host));
        origin->port_ = static_cast<std::uint16_t>(value);
        return true;
    }
    if (value != origin->port_) return false;
    return ascii_iequals(bare_host(host), bare_host(*origin->host_));
}

void register_origin_stream() {
    // The null last field means this registration offers no way to wrap an existing stream.
    static git_stream_registration registration{GIT_STREAM_VERSION, &stream_init, nullptr};
    git_stream_register(GIT_STREAM_STANDARD, &registration);
}

}  // namespace zolvet::git
