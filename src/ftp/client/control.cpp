#include "ftp/client/control.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/c_text.h"
#include "core/error.h"
#include "core/utf8.h"
#include "ssh/session/tcp_connect.h"

namespace zolvet::ftp {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kInvalidSyntax = "Response contains an invalid syntax";

[[noreturn]] void fail_io(const boost::system::error_code& ec) {
    if (ec.category() == asio::error::get_ssl_category() || ec == ssl::error::stream_truncated) {
        throw FtpError(fmt::format("Secure error: {}", ec.message()));
    }
    throw FtpError(fmt::format("Connection error: {}", ec.message()));
}

[[noreturn]] void fail_timeout() { throw FtpError("Connection error: timed out"); }

std::string io_text(const boost::system::error_code& ec) {
    if (ec.category() == asio::error::get_ssl_category() || ec == ssl::error::stream_truncated) {
        return fmt::format("Secure error: {}", ec.message());
    }
    return fmt::format("Connection error: {}", ec.message());
}

// The peer closed the control connection (or it broke): nothing more can be
// said on it. A time-out is not this: a silent server may speak again.
bool is_closed_error(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
           ec == asio::error::connection_aborted || ec == asio::error::not_connected ||
           ec == ssl::error::stream_truncated;
}

// RFC 959: "Service not available, closing control connection".
constexpr int kClosingReply = 421;

[[noreturn]] void fail_reply(const FtpReply& reply) {
    throw FtpError(fmt::format("Invalid response: [{}] {}", reply.code, reply.text));
}

template <class T>
struct AwaitValue;
template <class T>
struct AwaitValue<asio::awaitable<T>> {
    using type = T;
};

struct SslSessionFree {
    void operator()(SSL_SESSION* s) const { SSL_SESSION_free(s); }
};

// Verification of the peer: the host name, or the address for an IP literal;
// SNI only for a name (RFC 6066 forbids addresses there).
void configure_peer_check(SSL* ssl, const std::string& host) {
    std::string name = host;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    boost::system::error_code ec;
    asio::ip::make_address(name, ec);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (!ec) {
        X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    } else {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_set1_host(ssl, name.c_str());
        SSL_set_tlsext_host_name(ssl, name.c_str());
    }
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
}

}  // namespace

void refuse_line_break(std::string_view command_line) {
    if (command_line.find_first_of("\r\n") != std::string_view::npos) {
        throw FtpError("Invalid argument: a line break (CR or LF) cannot be sent in an FTP command");
    }
    // Servers keep a command's argument as a C string: "DELE /keep.txt\0.bak"
    // deletes /keep.txt.
    if (holds_nul(command_line)) {
        throw FtpError("Invalid argument: a NUL byte cannot be sent in an FTP command");
    }
}

struct FtpControl::Impl {
    asio::any_io_executor io;
    ssl::context tls_context{ssl::context::tls_client};
    ssl::stream<tcp::socket> stream;
    bool tls = false;
    std::string host;
    tcp::endpoint peer;
    std::string buffer;  // bytes read past the last line
    // A wait on this server, over control or data, ran out and nothing has
    // been read from it since: it is silent (stopped, or a link gone), and
    // the clean-up that follows (ABOR, a store's final reply, the delete
    // after a cancel) or the next command waits only briefly instead of the
    // whole time-out again. Only bytes read clear it: a write that fits in
    // the socket's buffer says nothing of the server.
    bool silent = false;
    // Set once the server closed the control connection (its 421 reply, the
    // end of the stream, a reset): every later step fails at once with this
    // text, the server's own reply where it sent one, and never waits.
    std::optional<std::string> lost;
    std::function<void(const std::string&)> on_lost;  // told once, when `lost` is set

    explicit Impl(asio::any_io_executor executor) : io(executor), stream(tcp::socket(executor), tls_context) {}

    void mark_lost(std::string reason) {
        if (lost) return;
        lost = std::move(reason);
        if (auto hook = std::exchange(on_lost, nullptr)) hook(*lost);
    }

    void check_open() const {
        if (lost) throw FtpError(*lost);
    }

    // After a write the peer refused: the server may have said why before
    // it closed (a 421 waiting to be read). Only on a connection that is
    // gone, so a wait cut short here breaks nothing.
    asio::awaitable<void> read_last_words() {
        char probe = 0;
        if (::recv(stream.next_layer().native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT) < 0) co_return;
        try {
            co_await read_reply_by(std::chrono::steady_clock::now() + kSilentTimeout);
        } catch (const FtpError&) {
            // A close or half a line: the write's own failure is the reason.
        }
    }

    template <class Op>
    auto timed(Op op, std::chrono::milliseconds limit) -> asio::awaitable<typename AwaitValue<Op>::type> {
        if (silent) limit = std::min<std::chrono::milliseconds>(limit, kSilentTimeout);
        asio::steady_timer timer(io, limit);
        auto outcome = co_await (std::move(op) || timer.async_wait(kTuple));
        if (outcome.index() == 1) {
            silent = true;
            fail_timeout();
        }
        co_return std::get<0>(std::move(outcome));
    }

    asio::awaitable<std::size_t> read_some(char* data, std::size_t size, std::chrono::milliseconds limit) {
        check_open();
        auto buf = asio::buffer(data, size);
        auto [ec, n] = tls ? co_await timed(stream.async_read_some(buf, kTuple), limit)
                           : co_await timed(stream.next_layer().async_read_some(buf, kTuple), limit);
        if (ec && is_closed_error(ec)) mark_lost(io_text(ec));
        if (ec) fail_io(ec);
        silent = false;
        co_return n;
    }

    asio::awaitable<void> write_line(std::string_view text) {
        refuse_line_break(text);
        check_open();
        std::string line(text);
        line += "\r\n";
        auto buf = asio::buffer(line);
        auto [ec, n] = tls ? co_await timed(asio::async_write(stream, buf, kTuple), kControlTimeout)
                           : co_await timed(asio::async_write(stream.next_layer(), buf, kTuple), kControlTimeout);
        (void)n;
        if (ec && is_closed_error(ec)) {
            co_await read_last_words();
            mark_lost(io_text(ec));
            check_open();
        }
        if (ec) fail_io(ec);
    }

    using Deadline = std::chrono::steady_clock::time_point;

    // The time left until `deadline`; a deadline that passed is a time-out.
    static std::chrono::milliseconds left(Deadline deadline) {
        auto rest = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (rest <= std::chrono::milliseconds::zero()) fail_timeout();
        return rest;
    }

    asio::awaitable<std::string> read_line(Deadline deadline) {
        for (;;) {
            std::size_t end = buffer.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                co_return line;
            }
            // A line longer than any reply line may be is refused, not collected.
            if (buffer.size() > kMaxReplyLine + 2) throw FtpError(std::string(kInvalidSyntax));
            char chunk[4096];
            std::size_t n = co_await read_some(chunk, sizeof chunk, left(deadline));
            buffer.append(chunk, n);
        }
    }

    // One reply, all its lines read by `deadline`. Its text is the server's,
    // often in a legacy encoding (a Latin-1 refusal, a folder name), and it
    // reaches errors and answers: it becomes valid UTF-8 here.
    asio::awaitable<FtpReply> read_reply_by(Deadline deadline) {
        ReplyReader reader;
        for (;;) {
            std::string line = co_await read_line(deadline);
            switch (reader.feed(line)) {
                case ReplyReader::Step::Done: {
                    FtpReply reply = reader.take();
                    reply.text = utf8_lossy_moved(std::move(reply.text));
                    if (reply.code == kClosingReply) {
                        mark_lost(fmt::format("Invalid response: [{}] {}", reply.code, reply.text));
                    }
                    co_return reply;
                }
                case ReplyReader::Step::Invalid: throw FtpError(std::string(kInvalidSyntax));
                case ReplyReader::Step::NeedMore: break;
            }
        }
    }

    asio::awaitable<FtpReply> read_reply(std::chrono::milliseconds limit) {
        co_return co_await read_reply_by(std::chrono::steady_clock::now() + limit);
    }
};

FtpControl::FtpControl(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FtpControl::~FtpControl() = default;

bool FtpControl::is_tls() const { return impl_->tls; }

std::optional<std::string> FtpControl::lost() const { return impl_->lost; }

void FtpControl::on_lost(std::function<void(const std::string&)> hook) {
    if (impl_->lost) {
        hook(*impl_->lost);
        return;
    }
    impl_->on_lost = std::move(hook);
}

asio::awaitable<std::unique_ptr<FtpControl>> FtpControl::open(asio::any_io_executor io, std::string host,
                                                                std::uint16_t port) {
    auto impl = std::make_unique<Impl>(io);
    impl->host = host;
    co_await ssh::connect_tcp_timeout(impl->stream.next_layer(), host, port);
    boost::system::error_code ec;
    impl->peer = impl->stream.next_layer().remote_endpoint(ec);
    if (ec) fail_io(ec);
    std::unique_ptr<FtpControl> control(new FtpControl(std::move(impl)));
    FtpReply greeting = co_await control->impl_->read_reply(control->read_timeout_);
    if (greeting.code != 220) fail_reply(greeting);
    co_return control;
}

asio::awaitable<FtpReply> FtpControl::exchange(std::string_view line) {
    co_await impl_->write_line(line);
    // The limit bounds the whole wait: a server sending preliminary replies
    // without end cannot hold the session past it.
    Impl::Deadline deadline = std::chrono::steady_clock::now() + read_timeout_;
    FtpReply reply = co_await impl_->read_reply_by(deadline);
    // A preliminary reply is followed by the real one.
    while (reply.code < 200) reply = co_await impl_->read_reply_by(deadline);
    co_return reply;
}

asio::awaitable<FtpReply> FtpControl::command(std::string_view line) {
    FtpReply reply = co_await exchange(line);
    if (reply.code >= 400) fail_reply(reply);
    co_return reply;
}

asio::awaitable<void> FtpControl::upgrade_tls(std::string host) {
    FtpReply auth = co_await command("AUTH TLS");
    if (auth.code != 234) fail_reply(auth);
    // Anything the server sent before the handshake would be read as TLS.
    if (!impl_->buffer.empty()) throw FtpError(std::string(kInvalidSyntax));
    boost::system::error_code ec;
    impl_->tls_context.set_default_verify_paths(ec);
    if (ec) throw FtpError(fmt::format("Secure error: {}", ec.message()));
    SSL* ssl = impl_->stream.native_handle();
    SSL_set_min_proto_version(ssl, TLS1_2_VERSION);
    configure_peer_check(ssl, host);
    auto [hs_ec] = co_await impl_->timed(impl_->stream.async_handshake(ssl::stream_base::client, kTuple), read_timeout_);
    if (hs_ec) {
        long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK) {
            throw FtpError(fmt::format("Secure error: certificate verify failed: {}", X509_verify_cert_error_string(verify)));
        }
        fail_io(hs_ec);
    }
    impl_->tls = true;
    co_await command("PBSZ 0");
    co_await command("PROT P");
}

asio::awaitable<void> FtpControl::login(std::string user, std::string password) {
    std::string user_line = "USER " + user;
    refuse_line_break(password);  // before USER goes out
    FtpReply reply = co_await exchange(user_line);
    if (reply.code == 331 || reply.code == 332) {
        std::string pass_line = "PASS " + password;
        reply = co_await exchange(pass_line);
        std::fill(pass_line.begin(), pass_line.end(), '\0');
    }
    if (reply.code != 230 && reply.code != 202) fail_reply(reply);
}

asio::awaitable<std::string> FtpControl::pwd() {
    FtpReply reply = co_await command("PWD");
    std::optional<std::string> path = parse_pwd_path(reply.text);
    if (!path) throw FtpError(std::string(kInvalidSyntax));
    co_return *path;
}

struct FtpDataStream::Impl {
    FtpControl::Impl& control;
    std::chrono::milliseconds reply_timeout;
    ssl::stream<tcp::socket> data;
    // Where a write runs: the connection's executor, one step at a time
    // (it may have several threads; the write and its timer must not race).
    asio::strand<asio::any_io_executor> home;
    bool open = false;  // the server opened the transfer (a 1xx reply)
    bool ended = false;  // the download's end was read

    Impl(FtpControl::Impl& c, std::chrono::milliseconds timeout)
        : control(c), reply_timeout(timeout), data(tcp::socket(c.io), c.tls_context), home(asio::make_strand(c.io)) {}
};

FtpDataStream::FtpDataStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FtpDataStream::~FtpDataStream() = default;

// Opens a passive data connection, sends `line` and reads the opening
// reply; on TLS the data connection resumes the control's session.
asio::awaitable<std::unique_ptr<FtpDataStream>> open_data(FtpControl& owner, FtpControl::Impl& c,
                                                          std::chrono::milliseconds reply_timeout,
                                                          std::string_view line) {
    // Refused before PASV: nothing is sent for a line that cannot be.
    refuse_line_break(line);
    // Data connections go to the control connection's peer: the address in
    // a PASV reply is the server's to choose and could point anywhere.
    std::uint16_t port = 0;
    if (c.peer.address().is_v6()) {
        FtpReply reply = co_await owner.command("EPSV");
        auto parsed = parse_epsv_port(reply.text);
        if (!parsed) throw FtpError(std::string(kInvalidSyntax));
        port = *parsed;
    } else {
        FtpReply reply = co_await owner.command("PASV");
        auto parsed = parse_pasv_port(reply.text);
        if (!parsed) throw FtpError(std::string(kInvalidSyntax));
        port = *parsed;
    }
    auto stream = std::make_unique<FtpDataStream::Impl>(c, reply_timeout);
    {
        tcp::endpoint target(c.peer.address(), port);
        auto [ec] = co_await c.timed(stream->data.next_layer().async_connect(target, kTuple), kDataTimeout);
        if (ec) fail_io(ec);
        // Waits are the awaited operations' own; a direct read answers
        // would-block instead of holding the thread.
        boost::system::error_code ignored;
        stream->data.next_layer().non_blocking(true, ignored);
    }
    co_await c.write_line(line);
    FtpReply opening = co_await c.read_reply(reply_timeout);
    if (opening.code >= 400) fail_reply(opening);
    stream->open = opening.code < 200;
    if (c.tls && stream->open) {
        SSL* ssl = stream->data.native_handle();
        SSL_set_min_proto_version(ssl, TLS1_2_VERSION);
        configure_peer_check(ssl, c.host);
        // Servers that insist on it (and it is the point of PROT P) accept
        // the data connection only when it resumes the control's session,
        // taken now so that a TLS 1.3 ticket has arrived.
        std::unique_ptr<SSL_SESSION, SslSessionFree> session(SSL_get1_session(c.stream.native_handle()));
        if (session) SSL_set_session(ssl, session.get());
        auto [ec] = co_await c.timed(stream->data.async_handshake(ssl::stream_base::client, kTuple), kDataTimeout);
        if (ec) fail_io(ec);
    }
    co_return std::unique_ptr<FtpDataStream>(new FtpDataStream(std::move(stream)));
}

namespace {

bool is_end(const boost::system::error_code& ec, bool tls) {
    return ec == asio::error::eof || (tls && ec == ssl::error::stream_truncated);
}

}  // namespace

asio::awaitable<std::size_t> FtpDataStream::read_some(char* bytes, std::size_t size) {
    Impl& s = *impl_;
    if (!s.open || s.ended) co_return 0;
    const bool tls = s.control.tls;
    auto buf = asio::buffer(bytes, size);
    auto [ec, n] = tls ? co_await s.control.timed(s.data.async_read_some(buf, kTuple), kDataTimeout)
                       : co_await s.control.timed(s.data.next_layer().async_read_some(buf, kTuple), kDataTimeout);
    if (!ec || is_end(ec, tls)) s.control.silent = false;
    if (is_end(ec, tls)) {
        s.ended = true;
        co_return n;
    }
    if (ec) fail_io(ec);
    // Then whatever already arrived, without waiting (the socket does not
    // block): one awaited read per TLS record or per socket read would cost
    // a timer and a trip through the executor each.
    while (n > 0 && n < size) {
        boost::system::error_code more_ec;
        auto rest = asio::buffer(bytes + n, size - n);
        std::size_t more = tls ? s.data.read_some(rest, more_ec) : s.data.next_layer().read_some(rest, more_ec);
        n += more;
        if (is_end(more_ec, tls)) {
            s.ended = true;
            break;
        }
        // Would-block ends the drain; any other failure is met again by the
        // next awaited read, after these bytes have been handed on.
        if (more_ec) break;
        if (more == 0) break;
    }
    co_return n;
}

asio::awaitable<void> FtpDataStream::write_all(std::string_view bytes) {
    Impl& s = *impl_;
    if (!s.open) throw FtpError(std::string(kInvalidSyntax));
    // The write runs on the connection's own executor and hands over once
    // at its end: a TLS write is one socket write per record, and each of
    // those steps would otherwise be passed to the caller's thread and back.
    auto send = [&s, bytes]() -> asio::awaitable<void> {
        auto buf = asio::buffer(bytes.data(), bytes.size());
        auto [ec, n] = s.control.tls
                           ? co_await s.control.timed(asio::async_write(s.data, buf, kTuple), kDataTimeout)
                           : co_await s.control.timed(asio::async_write(s.data.next_layer(), buf, kTuple), kDataTimeout);
        (void)n;
        if (ec) fail_io(ec);
    };
    co_await asio::co_spawn(s.home, send, asio::use_awaitable);
}

asio::awaitable<void> FtpDataStream::finish() {
    Impl& s = *impl_;
    if (!s.open) co_return;
    if (s.control.tls) {
        // close_notify, so the peer can tell a complete transfer from a cut one.
        co_await s.control.timed(s.data.async_shutdown(kTuple), kDataTimeout);
    }
    boost::system::error_code ignored;
    s.data.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
    s.data.next_layer().close(ignored);
    s.open = false;
    FtpReply done = co_await s.control.read_reply(s.reply_timeout);
    if (done.code >= 400) fail_reply(done);
}

asio::awaitable<void> FtpDataStream::abort() {
    Impl& s = *impl_;
    boost::system::error_code ignored;
    s.data.next_layer().close(ignored);
    bool was_open = s.open;
    s.open = false;
    co_await s.control.write_line("ABOR");
    co_await s.control.read_reply(s.reply_timeout);
    if (!was_open) co_return;
    // With a transfer open there are two replies: the transfer's own (426
    // when cut, 226 when it had ended) and the ABOR's. A server that sends
    // only one costs a short wait, not a reply read out of turn later.
    try {
        co_await s.control.read_reply(std::min<std::chrono::milliseconds>(s.reply_timeout, std::chrono::seconds(5)));
    } catch (const FtpError&) {
        // No second reply came: the one read above answered both.
    }
}

std::uint64_t size_of_reply(const FtpReply& reply) {
    std::uint64_t value = 0;
    std::string_view text = reply.text;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (reply.code != 213 || ec != std::errc() || end == text.data()) throw FtpError(std::string(kInvalidSyntax));
    return value;
}

asio::awaitable<std::string> FtpControl::list(std::string argument, std::size_t limit) {
    std::string line = "LIST " + argument;
    std::unique_ptr<FtpDataStream> stream = co_await open_data(*this, *impl_, read_timeout_, line);
    std::string bytes;
    char chunk[16384];
    for (;;) {
        std::size_t n = co_await stream->read_some(chunk, sizeof chunk);
        if (n == 0) break;
        bytes.append(chunk, n);
        if (bytes.size() > limit) throw FtpError(std::string(kListingTooLarge));
    }
    co_await stream->finish();
    co_return bytes;
}

asio::awaitable<std::uint64_t> FtpControl::size(std::string path) {
    std::string line = "SIZE " + path;
    refuse_line_break(line);
    co_await command("TYPE I");
    FtpReply reply = co_await command(line);
    co_return size_of_reply(reply);
}

asio::awaitable<std::unique_ptr<FtpDataStream>> FtpControl::retrieve(std::string path) {
    std::string line = "RETR " + path;
    co_return co_await open_data(*this, *impl_, read_timeout_, line);
}

asio::awaitable<std::unique_ptr<FtpDataStream>> FtpControl::store(std::string path) {
    std::string line = "STOR " + path;
    co_return co_await open_data(*this, *impl_, read_timeout_, line);
}

asio::awaitable<void> FtpControl::noop(std::chrono::milliseconds limit) {
    std::chrono::milliseconds saved = read_timeout_;
    read_timeout_ = limit;
    try {
        co_await command("NOOP");
    } catch (...) {
        read_timeout_ = saved;
        throw;
    }
    read_timeout_ = saved;
}

asio::awaitable<void> FtpControl::quit() {
    try {
        co_await impl_->write_line("QUIT");
        co_await impl_->read_reply(std::chrono::seconds(5));
    } catch (const FtpError&) {
        // The session ends either way; the server's answer changes nothing.
    } catch (const Error&) {
    }
}

}  // namespace zolvet::ftp
