#include "mail_catcher/smtp.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <pthread.h>

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "core/context_hold.h"
#include "core/log.h"
#include "core/socket_setup.h"
#include "core/utf8.h"
#include "core/white_space.h"
#include "mail_catcher/smtp_line_reader.h"

namespace zolvet::mail_catcher {
namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kLogTarget = "zolvet::mail_catcher::smtp";
constexpr int kAcceptFailureLimit = 20;
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(50);
constexpr std::size_t kGrowToLimitAfter = 1 << 20;

std::atomic<int> g_injected_accept_failures{0};

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

SmtpOutcome reply(std::string text) { return {SmtpOutcome::Kind::Reply, std::move(text), {}}; }

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// Byte offset of the first White_Space code point, or npos.
std::size_t find_white_space(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        std::size_t len = detail::decode_utf8_at(text, i, cp);
        if (len != 0 && is_white_space(cp)) return i;
        i += len == 0 ? 1 : len;
    }
    return std::string_view::npos;
}

std::size_t white_space_length_at(std::string_view text, std::size_t i) {
    char32_t cp = 0;
    std::size_t len = detail::decode_utf8_at(text, i, cp);
    return len == 0 ? 1 : len;
}

std::string_view trim_start(std::string_view text) {
    std::string_view trimmed = trim_white_space(text);
    if (trimmed.empty()) return trimmed;
    return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

void reset_smtp_session(SmtpSession& session) {
    session.transaction = MailTransaction{};
    session.declared_size = 0;
    session.too_big = false;
    session.phase = SmtpPhase::Idle;
}

std::string ehlo_reply(std::uint64_t max_message_bytes) {
    return fmt::format(
        "250-zolvet\r\n250-SIZE {}\r\n250-8BITMIME\r\n250-PIPELINING\r\n250-AUTH PLAIN LOGIN\r\n250 SMTPUTF8",
        max_message_bytes);
}

SmtpOutcome handle_data_line(SmtpSession& session, std::string_view line) {
    if (line == ".") {
        session.phase = SmtpPhase::Idle;
        if (session.too_big) {
            reset_smtp_session(session);
            return reply("552 5.3.4 Message too big for system");
        }
        SmtpOutcome out{SmtpOutcome::Kind::Store, {}, std::exchange(session.transaction, MailTransaction{})};
        return out;
    }
    if (session.too_big) return {};
    if (line.size() >= 2 && line.front() == '.') line.remove_prefix(1);
    std::string& data = session.transaction.data;
    const std::size_t needed = data.size() + line.size() + 2;
    if (needed > session.max_message_bytes) {
        session.too_big = true;
        std::string().swap(data);
        return {};
    }
    // Without a declared SIZE the buffer grows by doubling, and every growth
    // copies what arrived so far: a large message takes room for the largest
    // once its buffer has outgrown a megabyte, so at most its first two
    // megabytes are ever moved. The pages of that room are only used as data
    // fills them.
    if (needed > data.capacity() && data.capacity() >= kGrowToLimitAfter) data.reserve(session.max_message_bytes);
    data.append(line);
    data.append("\r\n");
    return {};
}

SmtpOutcome handle_auth(SmtpSession& session, std::string_view argument) {
    if (session.phase == SmtpPhase::HaveSender || session.phase == SmtpPhase::HaveRecipients) {
        return reply("503 5.5.1 Error: MAIL transaction in progress");
    }
    std::size_t space = argument.find(' ');
    std::string mechanism = ascii_upper(argument.substr(0, space));
    std::string_view initial =
        space == std::string_view::npos ? std::string_view() : trim_white_space(argument.substr(space + 1));
    if (mechanism == "PLAIN") {
        if (initial.empty()) {
            session.phase = SmtpPhase::AuthPlain;
            return reply("334 ");
        }
        return reply("235 2.7.0 Authentication successful");
    }
    if (mechanism == "LOGIN") {
        if (initial.empty()) {
            session.phase = SmtpPhase::AuthLoginUser;
            return reply("334 VXNlcm5hbWU6");
        }
        session.phase = SmtpPhase::AuthLoginPassword;
        return reply("334 UGFzc3dvcmQ6");
    }
    return reply("504 5.5.4 Unrecognized authentication type");
}

SmtpOutcome handle_mail(SmtpSession& session, std::string_view argument) {
    if (session.phase == SmtpPhase::HaveSender || session.phase == SmtpPhase::HaveRecipients) {
        return reply("503 5.5.1 Error: nested MAIL command");
    }
    auto path = parse_smtp_path(argument, "FROM:");
    if (!path) return reply("501 5.5.4 Syntax: MAIL FROM:<address>");
    std::uint64_t declared = 0;
    for (const auto& [key, value] : path->parameters) {
        if (key != "SIZE") continue;
        std::string_view digits = value;
        if (digits.starts_with('+')) digits.remove_prefix(1);
        bool numeric = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
        if (!numeric) return reply("501 5.5.4 Syntax: SIZE=<bytes>");
        std::uint64_t size = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
        (void)end;
        if (ec == std::errc::result_out_of_range || size > session.max_message_bytes) {
            return reply("552 5.3.4 Message size exceeds fixed maximum message size");
        }
        declared = size;
        break;
    }
    session.transaction = MailTransaction{path->address, {}, {}};
    session.declared_size = declared;
    session.too_big = false;
    session.phase = SmtpPhase::HaveSender;
    return reply("250 2.1.0 Ok");
}

SmtpOutcome handle_rcpt(SmtpSession& session, std::string_view argument) {
    if (session.phase == SmtpPhase::Idle) return reply("503 5.5.1 Error: need MAIL command");
    auto path = parse_smtp_path(argument, "TO:");
    if (!path) return reply("501 5.5.4 Syntax: RCPT TO:<address>");
    if (path->address.empty()) return reply("501 5.1.3 Bad recipient address syntax");
    if (session.transaction.recipients.size() >= kMaxRecipients) return reply("452 4.5.3 Error: too many recipients");
    session.transaction.recipients.push_back(std::move(path->address));
    session.phase = SmtpPhase::HaveRecipients;
    return reply("250 2.1.5 Ok");
}

SmtpOutcome handle_command(SmtpSession& session, std::string_view line) {
    std::string decoded = utf8_lossy(line);
    std::string_view text = trim_white_space(decoded);
    if (text.empty()) return reply("500 5.5.2 Error: bad syntax");
    std::size_t space = text.find(' ');
    std::string_view verb_text = text.substr(0, space);
    std::string_view argument =
        space == std::string_view::npos ? std::string_view() : trim_white_space(text.substr(space + 1));
    while (!verb_text.empty() && verb_text.back() == ':') verb_text.remove_suffix(1);
    std::string verb = ascii_upper(verb_text);

    if (verb == "STARTTLS") return reply("502 5.5.1 STARTTLS not supported: this is a plaintext loopback catcher");
    if (verb == "HELO") {
        reset_smtp_session(session);
        return reply("250 zolvet");
    }
    if (verb == "EHLO") {
        reset_smtp_session(session);
        return reply(ehlo_reply(session.max_message_bytes));
    }
    if (verb == "AUTH") return handle_auth(session, argument);
    if (verb == "MAIL") return handle_mail(session, argument);
    if (verb == "RCPT") return handle_rcpt(session, argument);
    if (verb == "DATA") {
        if (session.phase == SmtpPhase::HaveSender) return reply("503 5.5.1 Error: need RCPT command");
        if (session.phase == SmtpPhase::Idle) return reply("503 5.5.1 Error: need MAIL command");
        session.too_big = false;
        session.transaction.data.clear();
        // Room for what the client declared; a client that sends more only
        // makes the buffer grow as it would have anyway.
        session.transaction.data.reserve(session.declared_size);
        session.phase = SmtpPhase::Data;
        return reply("354 End data with <CR><LF>.<CR><LF>");
    }
    if (verb == "RSET") {
        reset_smtp_session(session);
        return reply("250 2.0.0 Ok");
    }
    if (verb == "NOOP") return reply("250 2.0.0 Ok");
    if (verb == "QUIT") return {SmtpOutcome::Kind::Quit, {}, {}};
    if (verb == "VRFY") return reply("252 2.0.0 Cannot VRFY user, but will accept message and attempt delivery");
    if (verb == "EXPN" || verb == "HELP") return reply("502 5.5.1 Command not implemented");
    return reply("500 5.5.2 Error: command not recognized");
}

// The per-line deadline of one session, kept without a timer operation per
// read: the session only moves `deadline`, and one timer wakes at most once
// per deadline; when the deadline has really passed it cancels the pending
// read. Lives on the session's strand.
struct IdleWatch {
    explicit IdleWatch(const tcp::socket::executor_type& executor) : timer(executor) {}
    // Moves the deadline; the timer is touched only when it must wake earlier.
    void restart(std::chrono::steady_clock::time_point at) {
        deadline = at;
        if (at < armed) timer.cancel();
    }

    asio::steady_timer timer;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::chrono::steady_clock::time_point armed = std::chrono::steady_clock::time_point::max();
    bool timed_out = false;
    bool done = false;
};

asio::awaitable<void> watch_idle(std::shared_ptr<IdleWatch> watch, std::shared_ptr<tcp::socket> socket) {
    while (!watch->done) {
        watch->armed = watch->deadline;
        watch->timer.expires_at(watch->armed);
        co_await watch->timer.async_wait(kTuple);
        if (watch->done) break;
        if (std::chrono::steady_clock::now() >= watch->deadline) {
            watch->timed_out = true;
            error_code ignored;
            socket->cancel(ignored);
            break;
        }
    }
}

// Takes a view: a class-type prvalue argument of a coroutine is destroyed
// twice by GCC 12.
//
// A reply nearly always fits the socket's send buffer, so it is sent here
// first, in one system call: an asynchronous write that completes at once
// still queues its completion on the io_context, which wakes its other
// thread for every reply. Only what the socket did not take waits there.
// The session's socket is non-blocking for this (see converse).
asio::awaitable<bool> write_text(tcp::socket& socket, std::string_view text) {
    error_code ec;
    const std::size_t sent = socket.write_some(asio::buffer(text), ec);
    if (!ec && sent == text.size()) co_return true;
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
    auto [write_error, n] = co_await asio::async_write(socket, asio::buffer(text) + sent, kTuple);
    (void)n;
    co_return !write_error;
}

asio::awaitable<bool> write_reply(tcp::socket& socket, std::string_view reply) {
    std::string text;
    text.reserve(reply.size() + 2);
    text.append(reply).append("\r\n");
    co_return co_await write_text(socket, text);
}

// Replies to commands a client sent in one go (PIPELINING) are held while
// the next command has already been read, and leave together in one write
// before the session would wait for more input: a lone small reply to each
// command would wait for the client's delayed acknowledgement instead.
class HeldReplies {
public:
    void add(std::string_view reply) { held_.append(reply).append("\r\n"); }
    bool empty() const { return held_.empty(); }
    asio::awaitable<bool> send(tcp::socket& socket) {
        if (held_.empty()) co_return true;
        std::string text = std::move(held_);
        held_.clear();
        co_return co_await write_text(socket, text);
    }

private:
    std::string held_;
};

constexpr std::string_view kEvicted = "421 4.3.2 Too many sessions, closing an idle one";

asio::awaitable<void> converse(tcp::socket& socket, IdleWatch& watch, const SmtpSessionLimits& limits,
                               SmtpServices& services, SessionTable::Place& place) {
    {
        // Replies are sent without waiting (write_reply); what cannot be
        // sent at once goes through the io_context as before.
        error_code ec;
        socket.non_blocking(true, ec);
        if (ec) co_return;
        // A reply is one small write the client waits for: never held back
        // for an acknowledgement (what may be sent together already is).
        set_up_exchange_socket(socket);
    }
    if (!co_await write_reply(socket, "220 Zolvet mail catcher ESMTP")) co_return;
    LineReader reader(socket, watch);
    HeldReplies held;
    SmtpSession session(limits.max_message_bytes);
    // A view of the reader's buffer: a data line is copied once, into the message.
    std::string_view line;
    for (;;) {
        // Nothing held waits with the session for more input.
        if (!reader.holds_a_line() && !co_await held.send(socket)) co_return;
        // A fresh deadline for every line, also inside DATA.
        watch.restart(std::chrono::steady_clock::now() + limits.idle_timeout);
        // Waiting for a command, the session may be closed for a newcomer;
        // inside DATA a message is on its way and it is not.
        const bool awaits_command = session.phase != SmtpPhase::Data;
        if (awaits_command && !place.set_idle()) {
            held.add(kEvicted);
            co_await held.send(socket);
            co_return;
        }
        LineStatus status = co_await reader.read_line(line, limits.max_line_bytes);
        if (awaits_command && !place.set_busy()) {
            held.add(kEvicted);
            co_await held.send(socket);
            co_return;
        }
        switch (status) {
            case LineStatus::TimedOut:
                held.add("421 4.4.2 Idle timeout, closing connection");
                co_await held.send(socket);
                co_return;
            case LineStatus::End:
            case LineStatus::ReadError:
                co_await held.send(socket);
                co_return;
            case LineStatus::TooLong:
                if (session.phase == SmtpPhase::Data) {
                    session.too_big = true;
                    std::string().swap(session.transaction.data);
                    continue;
                }
                held.add("500 5.5.2 Error: line too long");
                continue;
            case LineStatus::Line:
                break;
        }
        SmtpOutcome outcome = handle_smtp_line(session, line);
        switch (outcome.kind) {
            case SmtpOutcome::Kind::Nothing:
                break;
            case SmtpOutcome::Kind::Reply:
                held.add(outcome.reply);
                break;
            case SmtpOutcome::Kind::Quit: {
                held.add("221 2.0.0 Bye");
                bool written = co_await held.send(socket);
                error_code ignored;
                if (written) socket.shutdown(tcp::socket::shutdown_send, ignored);
                co_return;
            }
            case SmtpOutcome::Kind::Store: {
                if (!co_await held.send(socket)) co_return;
                watch.restart(std::chrono::steady_clock::time_point::max());  // no line is awaited meanwhile
                StoreResult stored = co_await services.store(std::move(outcome.transaction));
                std::string text;
                if (stored.kind == StoreResult::Kind::Stored) {
                    text = fmt::format("250 2.0.0 Ok: queued as {}", stored.id);
                    // The message is committed: nothing from here on may turn it into a 4xx.
                    try {
                        if (services.on_message) services.on_message(stored.summary);
                    } catch (const std::exception& e) {
                        log::warn(kLogTarget, "mail catcher: could not announce message {}: {}", stored.id, e.what());
                    }
                } else if (stored.kind == StoreResult::Kind::Failed) {
                    log::warn(kLogTarget, "mail catcher: could not store a message: {}", stored.error);
                    text = "451 4.3.0 Error: could not store message";
                } else {
                    text = "451 4.3.0 Error: store task failed";
                }
                if (!co_await write_reply(socket, text)) co_return;
                // A closed session (the exit, the catcher's stop) ends the wait too.
                // With room already there (the usual case) nothing is awaited:
                // the two-way wait alone costs a change of the socket's
                // registration and a hand-off through the io_context.
                if (services.wait_for_room && !(services.has_room && services.has_room())) {
                    co_await (services.wait_for_room() || socket.async_wait(tcp::socket::wait_error, kTuple));
                }
                break;
            }
        }
    }
}

}  // namespace

SmtpOutcome handle_smtp_line(SmtpSession& session, std::string_view line) {
    switch (session.phase) {
        case SmtpPhase::Data:
            return handle_data_line(session, line);
        case SmtpPhase::AuthPlain:
        case SmtpPhase::AuthLoginPassword:
            session.phase = SmtpPhase::Idle;
            return reply(line == "*" ? "501 5.7.0 Authentication aborted" : "235 2.7.0 Authentication successful");
        case SmtpPhase::AuthLoginUser:
            if (line == "*") {
                session.phase = SmtpPhase::Idle;
                return reply("501 5.7.0 Authentication aborted");
            }
            session.phase = SmtpPhase::AuthLoginPassword;
            return reply("334 UGFzc3dvcmQ6");
        default:
            return handle_command(session, line);
    }
}

std::optional<SmtpPath> parse_smtp_path(std::string_view argument, std::string_view prefix) {
    std::string_view text = trim_white_space(argument);
    if (text.size() < prefix.size() || ascii_upper(text.substr(0, prefix.size())) != ascii_upper(prefix)) {
        return std::nullopt;
    }
    std::string_view rest = trim_start(text.substr(prefix.size()));
    std::size_t split = find_white_space(rest);
    std::string_view path = rest.substr(0, split);
    std::string_view parameters =
        split == std::string_view::npos ? std::string_view() : rest.substr(split + white_space_length_at(rest, split));

    path = trim_white_space(path);
    while (!path.empty() && path.front() == '<') path.remove_prefix(1);
    while (!path.empty() && path.back() == '>') path.remove_suffix(1);
    SmtpPath out{std::string(trim_white_space(path)), {}};

    while (!parameters.empty()) {
        parameters = trim_start(parameters);
        if (parameters.empty()) break;
        std::size_t end = find_white_space(parameters);
        std::string_view piece = parameters.substr(0, end);
        std::size_t eq = piece.find('=');
        out.parameters.emplace_back(ascii_upper(piece.substr(0, eq)),
                                    eq == std::string_view::npos ? std::string() : std::string(piece.substr(eq + 1)));
        parameters = end == std::string_view::npos ? std::string_view() : parameters.substr(end);
    }
    return out;
}

// ---- sessions ----------------------------------------------------------------

std::uint64_t SessionRegistry::add(const std::shared_ptr<Socket>& socket) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) {
        error_code ignored;
        socket->close(ignored);
        return 0;
    }
    std::uint64_t id = next_id_++;
    sockets_.emplace(id, socket);
    return id;
}

void SessionRegistry::remove(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    sockets_.erase(id);
    if (sockets_.empty()) ended_.notify_all();
}

void SessionRegistry::close_all(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    closed_ = true;
    for (auto& [id, weak] : sockets_) {
        if (auto socket = weak.lock()) {
            // The socket belongs to its session's strand: close it there.
            asio::post(socket->get_executor(), [socket] {
                error_code ignored;
                socket->shutdown(tcp::socket::shutdown_both, ignored);
                socket->close(ignored);
            });
        }
    }
    ended_.wait_for(lock, limit, [this] { return sockets_.empty(); });
}

std::size_t SessionRegistry::open_sessions() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sockets_.size();
}

asio::awaitable<void> smtp_session_task(std::shared_ptr<tcp::socket> socket, SmtpSessionLimits limits,
                                        std::shared_ptr<SmtpServices> services,
                                        std::shared_ptr<SessionRegistry> registry,
                                        std::shared_ptr<SessionTable> table) {
    std::uint64_t id = registry->add(socket);
    if (id == 0) co_return;
    // A session closed to make room is woken from its wait for a line on
    // its own strand; the socket stays open for its 421.
    std::optional<SessionTable::Place> place = table->enter([socket] {
        asio::post(socket->get_executor(), [socket] {
            error_code ignored;  // already closed is fine
            socket->cancel(ignored);
        });
    });
    if (!place) {
        log::warn(kLogTarget, "mail catcher: refusing a session: {} are open and none is idle", table->max_sessions());
        co_await write_reply(*socket, "421 4.3.2 Too many sessions, try again later");
        error_code ignored;
        socket->shutdown(tcp::socket::shutdown_send, ignored);
        socket->close(ignored);
        registry->remove(id);
        co_return;
    }
    auto watch = std::make_shared<IdleWatch>(socket->get_executor());
    asio::co_spawn(socket->get_executor(), watch_idle(watch, socket), asio::detached);
    try {
        co_await converse(*socket, *watch, limits, *services, *place);
    } catch (const std::exception& e) {
        // A session's outermost frame: its failure must not reach the io thread.
        log::warn(kLogTarget, "mail catcher: session ended: {}", e.what());
    }
    watch->done = true;
    watch->timer.cancel();
    error_code ignored;
    socket->close(ignored);
    registry->remove(id);
}

// ---- listener ----------------------------------------------------------------

SmtpListener::SmtpListener(asio::io_context& io)
    : io_(io), strand_(asio::make_strand(io)), acceptor_(strand_), retry_timer_(strand_), ended_channel_(io, 1) {}

SmtpLoops::SmtpLoops(std::size_t count) {
    for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
        auto loop = std::make_unique<Loop>();
        loop->work.emplace(loop->io.get_executor());
        loop->thread = std::thread([io = &loop->io] {
            pthread_setname_np(pthread_self(), "zolvet-smtp");  // for profiles and thread lists
            io->run();
        });
        loops_.push_back(std::move(loop));
    }
}

SmtpLoops::~SmtpLoops() {
    for (auto& loop : loops_) {
        loop->work.reset();
        // A store on the blocking pool or the database thread may still be
        // handing its result back to a session here.
        wait_for_context_holds(loop->io);
        loop->io.stop();
        if (loop->thread.joinable()) loop->thread.join();
    }
}

asio::io_context& SmtpLoops::next() { return loops_[next_.fetch_add(1) % loops_.size()]->io; }

std::shared_ptr<SmtpListener> SmtpListener::bind(asio::io_context& io, std::uint16_t port, error_code& error,
                                                 std::shared_ptr<SmtpLoops> loops) {
    auto listener = std::make_shared<SmtpListener>(io);
    listener->loops_ = std::move(loops);
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    auto& acceptor = listener->acceptor_;
    acceptor.open(endpoint.protocol(), error);
    if (error) return nullptr;
    // SO_REUSEADDR only lets a new listener bind past connections in
    // TIME_WAIT; another live listener on the port still fails with EADDRINUSE.
    acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (error) return nullptr;
    acceptor.bind(endpoint, error);
    if (error) return nullptr;
    acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) return nullptr;
    listener->port_ = acceptor.local_endpoint(error).port();
    if (error) return nullptr;
    return listener;
}

void SmtpListener::start(SmtpSessionLimits limits, std::shared_ptr<SmtpServices> services,
                         std::shared_ptr<SessionRegistry> registry, OnExit on_exit) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        started_ = true;
    }
    auto table = std::make_shared<SessionTable>(limits.max_sessions);
    asio::co_spawn(strand_,
                   accept_loop(limits, std::move(services), std::move(registry), std::move(table), std::move(on_exit)),
                   asio::detached);
}

void SmtpListener::request_stop() {
    asio::post(strand_, [self = shared_from_this()] {
        self->stopping_ = true;
        error_code ignored;
        self->acceptor_.close(ignored);
        self->retry_timer_.cancel();
    });
}

asio::awaitable<void> SmtpListener::wait_ended() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!started_) co_return;
    }
    co_await ended_channel_.async_receive(kTuple);
}

void SmtpListener::wait_ended_blocking(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!started_) return;
    ended_cv_.wait_for(lock, limit, [this] { return ended_; });
}

void SmtpListener::inject_accept_failures_for_test(int count) { g_injected_accept_failures = count; }

void SmtpListener::mark_ended() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        ended_ = true;
    }
    ended_cv_.notify_all();
    ended_channel_.try_send(error_code());
}

asio::awaitable<void> SmtpListener::accept_loop(SmtpSessionLimits limits, std::shared_ptr<SmtpServices> services,
                                                std::shared_ptr<SessionRegistry> registry,
                                                std::shared_ptr<SessionTable> table, OnExit on_exit) {
    auto self = shared_from_this();
    std::optional<std::string> failure;
    int failures = 0;
    while (!stopping_) {
        error_code ec;
        auto socket = std::make_shared<tcp::socket>(asio::make_strand(loops_ ? loops_->next() : io_));
        if (g_injected_accept_failures.load() > 0) {
            --g_injected_accept_failures;
            ec = std::make_error_code(std::errc::too_many_files_open);
        } else {
            auto [accept_error, accepted] = co_await acceptor_.async_accept(socket->get_executor(), kTuple);
            ec = accept_error;
            if (!ec) *socket = std::move(accepted);
        }
        // Closing the acceptor fails the pending accept: that is the stop, not a failure.
        if (stopping_) break;
        if (!ec) {
            failures = 0;
            asio::co_spawn(socket->get_executor(), smtp_session_task(socket, limits, services, registry, table),
                           asio::detached);
            continue;
        }
        if (++failures >= kAcceptFailureLimit) {
            failure = fmt::format("accept failed {} times in a row: {}", failures, ec.message());
            break;
        }
        retry_timer_.expires_after(kAcceptRetryDelay);
        co_await retry_timer_.async_wait(kTuple);
    }
    error_code ignored;
    acceptor_.close(ignored);
    try {
        if (on_exit) on_exit(std::move(failure));
    } catch (const std::exception& e) {
        // The loop's outermost frame: the owner must still learn that it ended.
        log::warn(kLogTarget, "mail catcher: exit callback failed: {}", e.what());
    }
    mark_ended();
}

}  // namespace zolvet::mail_catcher
