/*
 * Opens a connection to a server without TLS in a way that keeps libpq from answering a request
 * for the clear-text password. The code makes the TCP connection itself, points libpq at a private
 * Unix socket and relays the login one server message at a time, checking each authentication
 * request before libpq can see it. Once the server's acceptance has gone through, the TCP socket
 * takes the place of libpq's own and libpq finishes alone. Failures found here are thrown as
 * Error; those libpq finds come back in the returned PGconn, which the caller owns and whose
 * status it must check.
 */
#include "db/postgres/plaintext_gate.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "core/remove_below.h"
#include "core/socket_setup.h"
#include "core/error.h"
#include "core/unique_fd.h"
#include "db/postgres/connect_params.h"
#include "db/postgres/connection.h"

namespace zolvet::db_postgres {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kClearTextRefused =
    "error occurred while attempting to establish a TLS connection: server does not support TLS and asks for the "
    "password in clear text";
constexpr std::string_view kTimedOut = "timeout expired";
// No login message is near this; a larger one is not a server's.
constexpr std::uint32_t kMaxLoginMessage = 64 * 1024;

// Authentication requests that send no password libpq could be asked to
// reveal: done, MD5, GSSAPI/SSPI, and the SASL (SCRAM) exchange.
bool proves_without_sending(std::uint32_t code) {
    // An allow-list, so a code not named here is refused, be it 3, the protocol's clear-text
    // password request, or one this list does not know.
    switch (code) {
        case 0: case 5: case 7: case 8: case 9: case 10: case 11: case 12: return true;
        default: return false;
    }
}

// The timeout text doubles as a marker: it is swapped for the pool's own timeout message, while
// other details get the communication prefix.
[[noreturn]] void io_failure(std::string_view detail) {
    if (detail == kTimedOut) throw Error(std::string(db_common::kPoolTimedOut));
    throw Error(fmt::format("error communicating with database: {}", detail));
}

// Rounds down, so less than a millisecond counts as passed. The cap keeps the value within poll's
// int, and wait_for loops over it: 90 s left means one poll of 60 s and another of 30 s.
int millis_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Waits for `events` on `fd` until the deadline; throws on its passing.
void wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        int left = millis_left(deadline);
        if (left == 0) io_failure(kTimedOut);
        pollfd p{fd, events, 0};
        int rc = ::poll(&p, 1, left);
        // Also returns on a hang-up or socket error; the send, recv or SO_ERROR that follows then
        // tells what happened.
        if (rc > 0) return;
        if (rc < 0 && errno != EINTR) io_failure(std::strerror(errno));
    }
}

// Tries to send first and polls only when the socket is full, going on after a partial send with
// what remains. The descriptor must be non-blocking, or send could outlast the deadline.
void write_all(int fd, const char* data, std::size_t size, Clock::time_point deadline) {
    while (size > 0) {
        // Without MSG_NOSIGNAL a peer that has closed would raise SIGPIPE and could end the
        // process instead of returning an error.
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            wait_for(fd, POLLOUT, deadline);
        } else {
            io_failure(n == 0 ? "connection closed" : std::strerror(errno));
        }
    }
}

// Never takes a byte beyond size. The login loop depends on this: what follows the acceptance has
// to stay in the socket for libpq to read.
void read_exactly(int fd, char* data, std::size_t size, Clock::time_point deadline) {
    while (size > 0) {
        ssize_t n = ::recv(fd, data, size, 0);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            wait_for(fd, POLLIN, deadline);
        } else {
            io_failure(n == 0 ? "server closed the connection unexpectedly" : std::strerror(errno));
        }
    }
}

// Passes on what libpq has written so far (never waits for more).
void forward_available(int from, int to, Clock::time_point deadline) {
    char buffer[16 * 1024];
    for (;;) {
        ssize_t n = ::recv(from, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            write_all(to, buffer, static_cast<std::size_t>(n), deadline);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return;  // nothing more now, or libpq closed its end (its poll says so)
    }
}

// Tries the resolved addresses in order and returns the first that connects, or throws the last
// error noted. The addresses share one deadline, and its passing throws at once even if some are
// left.
UniqueFd connect_tcp(const std::string& host, std::uint16_t port, Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(db_common::config_c_text(host, "host"), service.c_str(), &hints, &found); rc != 0) {
        io_failure(fmt::format("could not translate host name \"{}\" to address: {}", host, gai_strerror(rc)));
    }
    // Frees the list on every way out, including a throw from wait_for.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
    std::string last = "Connection refused";
    for (addrinfo* a = found; a; a = a->ai_next) {
        UniqueFd fd{::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol)};
        // The host may lack this address family, IPv6 for instance; the next address may still
        // work.
        if (fd.get() < 0) continue;
        if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                last = std::strerror(errno);
                continue;
            }
            wait_for(fd.get(), POLLOUT, deadline);
            // A writable socket only says that the connection attempt is over; SO_ERROR says
            // whether it succeeded.
            int error = 0;
            socklen_t len = sizeof error;
            ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len);
            if (error != 0) {
                last = std::strerror(error);
                continue;
            }
        }
        set_up_exchange_socket(fd.get());
        // libpq sees a Unix socket while it connects and sets no TCP options for one, so they have
        // to be set here.
        int one = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        // The keep-alive and unacknowledged-data bounds connection_parameters asks libpq for.
        const int idle = 30, interval = 10, count = 3;
        // An idle peer that vanishes is noticed after about 30 + 3 * 10 = 60 s, the same 60 s
        // granted to unacknowledged data.
        const unsigned int unacknowledged_ms = 60'000;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_USER_TIMEOUT, &unacknowledged_ms, sizeof unacknowledged_ms);
        return fd;
    }
    io_failure(last);
}

// A private folder holding the socket libpq connects to; removed on destruction.
class GateSocket {
public:
    // Given a folder as host, libpq opens ".s.PGSQL.<port>" inside it, so the file name must use
    // the same port that libpq is told.
    explicit GateSocket(std::uint16_t port) {
        std::string pattern = (std::filesystem::temp_directory_path() / "zolvet-pg-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) io_failure(std::strerror(errno));  // mode 0700
        folder_ = pattern;
        path_ = folder_ + "/.s.PGSQL." + std::to_string(port);
        listener_ = UniqueFd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // A path as long as sun_path would leave no room for the closing NUL, which the copy below
        // includes.
        if (listener_.get() < 0 || path_.size() >= sizeof address.sun_path) io_failure("cannot make a local socket");
        std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_.get(), 1) != 0) {
            io_failure(std::strerror(errno));
        }
    }
    GateSocket(const GateSocket&) = delete;
    GateSocket& operator=(const GateSocket&) = delete;
    ~GateSocket() {
        listener_ = UniqueFd{};
        // The socket and its private folder, by descriptors.
        std::error_code ignored;
        remove_path_below(std::filesystem::path(folder_).parent_path(), folder_, RemoveFolders::WithContents, ignored);
    }
    const std::string& folder() const { return folder_; }
    // libpq's connect is already queued on the listener by the time this is called. The accepted
    // end is non-blocking so that writes to it obey the deadline.
    UniqueFd accept(Clock::time_point deadline) {
        wait_for(listener_.get(), POLLIN, deadline);
        UniqueFd fd{::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)};
        if (fd.get() < 0) io_failure(std::strerror(errno));
        return fd;
    }

private:
    std::string folder_;
    std::string path_;
    UniqueFd listener_;
};

// Closes the half-open connection when the gate throws; the normal ways out release the pointer to
// the caller.
struct ConnFree {
    void operator()(PGconn* conn) const { PQfinish(conn); }
};

// Waits on libpq's socket for what its last poll asked.
void wait_as_asked(PGconn* conn, PostgresPollingStatusType status, Clock::time_point deadline) {
    // The socket is asked for each time, as libpq may change it between polls.
    wait_for(PQsocket(conn), status == PGRES_POLLING_WRITING ? POLLOUT : POLLIN, deadline);
}

}  // namespace

PGconn* connect_plaintext_gated(const std::vector<std::pair<std::string, std::string>>& parameters,
                                const std::string& host, std::uint16_t port, Clock::time_point deadline) {
    UniqueFd server = connect_tcp(host, port, deadline);
    GateSocket gate(port);
    std::vector<std::pair<std::string, std::string>> mine;
    for (const auto& [key, value] : parameters) {
        // These four are replaced below; the rest, such as user and password, reach libpq
        // unchanged.
        if (key != "host" && key != "port" && key != "sslmode" && key != "gssencmode") mine.emplace_back(key, value);
    }
    mine.emplace_back("host", gate.folder());
    mine.emplace_back("port", std::to_string(port));
    // A server answers a TLS or GSSAPI encryption request with a single byte that has no length,
    // which the message framing below could not read.
    mine.emplace_back("sslmode", "disable");
    mine.emplace_back("gssencmode", "disable");
    ConnectParams params = connect_params(mine);
    // The final 0 keeps dbname literal, so one that looks like a connection string cannot bring in
    // another host.
    std::unique_ptr<PGconn, ConnFree> conn(PQconnectStartParams(params.keywords.data(), params.values.data(), 0));
    if (!conn) throw Error("out of memory");
    // Returned rather than thrown, so the caller can read libpq's own error text from it.
    if (PQstatus(conn.get()) == CONNECTION_BAD) return conn.release();
    UniqueFd client = gate.accept(deadline);

    // The login, one server message at a time, so libpq never holds more
    // than the gate has let through.
    bool accepted = false;
    for (;;) {
        PostgresPollingStatusType status = PQconnectPoll(conn.get());
        if (status == PGRES_POLLING_FAILED || status == PGRES_POLLING_OK) return conn.release();
        // Tested only after one more poll, in which libpq reads the acceptance from the gate's
        // socket. Swapping sockets before that would lose the message.
        if (accepted) break;
        if (status == PGRES_POLLING_WRITING) {
            wait_as_asked(conn.get(), status, deadline);
            continue;
        }
        // libpq now waits for the server, so whatever it has written must go out first; otherwise
        // the server and the gate would wait for each other until the deadline.
        forward_available(client.get(), server.get(), deadline);
        // One type byte, then a big-endian length that counts itself but not the type. The bytes
        // 'R' 0 0 0 8 announce a message of 9 bytes, 4 of which are still to be read.
        char head[5];
        read_exactly(server.get(), head, sizeof head, deadline);
        std::uint32_t length = (std::uint32_t{static_cast<unsigned char>(head[1])} << 24) |
                               (std::uint32_t{static_cast<unsigned char>(head[2])} << 16) |
                               (std::uint32_t{static_cast<unsigned char>(head[3])} << 8) |
                               std::uint32_t{static_cast<unsigned char>(head[4])};
        // A length below 4 would make length - 4 wrap around to a huge unsigned size.
        if (length < 4 || length > kMaxLoginMessage) io_failure("invalid message length from the server");
        std::string message(head, sizeof head);
        message.resize(sizeof head + length - 4);
        read_exactly(server.get(), message.data() + sizeof head, length - 4, deadline);
        // Other types, such as an error, pass on unexamined, so libpq reports them in its usual
        // way.
        if (head[0] == 'R') {
            // The length's own four bytes and the four of the code make 8, the least that can hold
            // a code.
            if (length < 8) io_failure("invalid authentication request from the server");
            const auto* code_bytes = reinterpret_cast<const unsigned char*>(message.data() + 5);
            std::uint32_t code = (std::uint32_t{code_bytes[0]} << 24) | (std::uint32_t{code_bytes[1]} << 16) |
                                 (std::uint32_t{code_bytes[2]} << 8) | std::uint32_t{code_bytes[3]};
            // Thrown before the message is passed on, so libpq never learns of the request and
            // cannot answer it.
            if (!proves_without_sending(code)) throw Error(std::string(kClearTextRefused));
            // Just code 0 ends the relay. After an MD5 request, for example, the loop carries
            // libpq's answer to the server and reads the next verdict.
            accepted = code == 0;
        }
        write_all(client.get(), message.data(), message.size(), deadline);
    }

    // libpq has read the server's acceptance and nothing after it; the rest
    // of the stream waits unread on the server connection, which takes the
    // place of libpq's socket (same descriptor number, non-blocking as
    // libpq keeps it).
    if (::dup3(server.get(), PQsocket(conn.get()), O_CLOEXEC) < 0) io_failure(std::strerror(errno));
    // libpq now talks to the server directly for the rest of the startup. Its duplicated
    // descriptor keeps the connection open when server closes on return, and the private folder is
    // no longer needed.
    for (;;) {
        PostgresPollingStatusType status = PQconnectPoll(conn.get());
        if (status == PGRES_POLLING_FAILED || status == PGRES_POLLING_OK) return conn.release();
        wait_as_asked(conn.get(), status, deadline);
    }
}

}  // namespace zolvet::db_postgres
