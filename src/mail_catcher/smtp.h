// The mail catcher's SMTP side: the per-line protocol state machine, one
// coroutine per connection, the accept loop, and the registry through which
// the exit step closes sessions still open.
//
// The listener runs on the runtime's io_context, on its own strand. A
// catcher places each session on one of its SmtpLoops (tests may keep them
// on the listener's io_context), on a strand of its own. Large messages go
// to the blocking pool through the session's services; a small one is
// parsed and committed on the session's thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/session_table.h"

namespace zolvet::mail_catcher {

// Recipients of one transaction; past it RCPT is answered 452, and the
// client sends the others in a transaction of their own. With the line
// limit it bounds what an envelope keeps (and what is stored and announced
// with the message) to 6.5 MB.
inline constexpr std::size_t kMaxRecipients = 100;

struct SmtpSessionLimits {
    std::uint64_t max_message_bytes = 26'214'400;
    std::size_t max_line_bytes = 65'536;  // line feed excluded, carriage return counted
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(300);  // for each line to arrive
    // Open sessions of one listener: a newcomer past it closes the session
    // idle the longest (421), and with none idle is itself answered 421.
    std::size_t max_sessions = 128;
};

enum class SmtpPhase { Idle, HaveSender, HaveRecipients, Data, AuthPlain, AuthLoginUser, AuthLoginPassword };

struct MailTransaction {
    std::string sender;
    std::vector<std::string> recipients;
    std::string data;  // CR LF line ends, never above the size limit
};

struct SmtpSession {
    explicit SmtpSession(std::uint64_t max_message_bytes = SmtpSessionLimits{}.max_message_bytes)
        : max_message_bytes(max_message_bytes) {}
    SmtpPhase phase = SmtpPhase::Idle;
    MailTransaction transaction;
    bool too_big = false;  // the current message passed a limit; its data is being dropped
    std::uint64_t max_message_bytes;
    // The SIZE the client declared for the current message (0: none), never
    // above max_message_bytes: DATA makes room for it once instead of
    // growing the buffer, and so copying the message, as it arrives.
    std::uint64_t declared_size = 0;
};

struct SmtpOutcome {
    enum class Kind { Nothing, Reply, Store, Quit };
    Kind kind = Kind::Nothing;
    std::string reply;
    MailTransaction transaction;  // Store only
};

struct SmtpPath {
    std::string address;
    std::vector<std::pair<std::string, std::string>> parameters;  // key upper-cased, value as written
};

// One input line (without its line feed; a trailing CR already removed).
SmtpOutcome handle_smtp_line(SmtpSession& session, std::string_view line);

// "FROM:<addr> KEY=value ..." with `prefix` "FROM:" or "TO:"; nullopt on a syntax failure.
std::optional<SmtpPath> parse_smtp_path(std::string_view argument, std::string_view prefix);

// What storing a finished message gave.
struct StoreResult {
    enum class Kind { Stored, Failed, TaskFailed };
    Kind kind = Kind::TaskFailed;
    std::int64_t id = 0;
    Json summary;       // Stored: the event payload
    std::string error;  // Failed: the store's text
};

// What a session needs of its owner; shared by all sessions of a catcher.
struct SmtpServices {
    // Stores one message (off the io thread) and reports how it went.
    std::function<boost::asio::awaitable<StoreResult>(MailTransaction)> store;
    // Announces a stored message; runs before the client gets its 250.
    std::function<void(const Json& summary)> on_message;
    // Completes once the reader of the announcements has room for more: the
    // client sets the pace of its deliveries, so after each one the session
    // reads nothing more until then. Unset: never waits.
    std::function<boost::asio::awaitable<void>()> wait_for_room;
    // Whether that reader has room now, so the session need not wait at
    // all. Unset: the session always waits through wait_for_room.
    std::function<bool()> has_room;
};

// The open sessions, so that the exit step can close them. Thread-safe.
class SessionRegistry {
public:
    using Socket = boost::asio::ip::tcp::socket;

    // Registers a session's socket; answers 0 (and closes the socket) once
    // close_all has run.
    std::uint64_t add(const std::shared_ptr<Socket>& socket);
    void remove(std::uint64_t id);
    // Closes every open session's socket and waits (up to `limit`) until
    // every session has ended.
    void close_all(std::chrono::milliseconds limit);
    std::size_t open_sessions() const;

private:
    mutable std::mutex mu_;  // guards sockets_, next_id_ and closed_
    std::condition_variable ended_;
    std::map<std::uint64_t, std::weak_ptr<Socket>> sockets_;
    std::uint64_t next_id_ = 1;
    bool closed_ = false;
};

// Runs one conversation to its end; failures end it quietly. The session
// takes its place in `table` first (see SmtpSessionLimits::max_sessions).
boost::asio::awaitable<void> smtp_session_task(std::shared_ptr<boost::asio::ip::tcp::socket> socket,
                                               SmtpSessionLimits limits, std::shared_ptr<SmtpServices> services,
                                               std::shared_ptr<SessionRegistry> registry,
                                               std::shared_ptr<SessionTable> table);

// Event loops of one thread each for the sessions, dealt out in turn. A
// session stays on its loop's thread from accept to close: on an io_context
// that several threads run, each reply and the read after it hand the
// session to another thread, which costs a wake-up of that thread and of
// the one that then takes over the poll, several times per message. The
// destructor waits until no other thread holds a loop (see ContextHold),
// then stops and joins them; sessions still open then are dropped.
class SmtpLoops {
public:
    explicit SmtpLoops(std::size_t count);
    SmtpLoops(const SmtpLoops&) = delete;
    SmtpLoops& operator=(const SmtpLoops&) = delete;
    ~SmtpLoops();

    // The loop for the next session. Any thread.
    boost::asio::io_context& next();

private:
    struct Loop {
        boost::asio::io_context io{1};
        std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
        std::thread thread;
    };
    std::vector<std::unique_ptr<Loop>> loops_;
    std::atomic<std::size_t> next_{0};
};

// One bound listener on 127.0.0.1 and its accept loop. Made by bind() on the
// calling thread; start() spawns the loop; request_stop() closes the
// acceptor (sessions already accepted go on); the owner waits for the loop
// with wait_ended().
class SmtpListener : public std::enable_shared_from_this<SmtpListener> {
public:
    // Called once when the loop ends: nullopt when told to stop, else the failure text.
    using OnExit = std::function<void(std::optional<std::string> failure)>;

    // Binds 127.0.0.1:port (IPv4 only); nullptr with `error` set on failure.
    // Sessions run on `loops` when given (kept alive by the listener), else
    // on `io`.
    static std::shared_ptr<SmtpListener> bind(boost::asio::io_context& io, std::uint16_t port,
                                              boost::system::error_code& error,
                                              std::shared_ptr<SmtpLoops> loops = nullptr);
    explicit SmtpListener(boost::asio::io_context& io);

    std::uint16_t port() const { return port_; }
    void start(SmtpSessionLimits limits, std::shared_ptr<SmtpServices> services,
               std::shared_ptr<SessionRegistry> registry, OnExit on_exit);
    // Idempotent; safe before start().
    void request_stop();
    // Completes once the loop has ended (at once when it never started).
    boost::asio::awaitable<void> wait_ended();
    // The same for a plain thread, up to `limit`.
    void wait_ended_blocking(std::chrono::milliseconds limit);

    // The next `count` accepts fail with "Too many open files" without
    // touching the socket.
    static void inject_accept_failures_for_test(int count);

private:
    boost::asio::awaitable<void> accept_loop(SmtpSessionLimits limits, std::shared_ptr<SmtpServices> services,
                                             std::shared_ptr<SessionRegistry> registry,
                                             std::shared_ptr<SessionTable> table, OnExit on_exit);
    void mark_ended();

    boost::asio::io_context& io_;
    std::shared_ptr<SmtpLoops> loops_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    boost::asio::ip::tcp::acceptor acceptor_;  // strand_ only
    boost::asio::steady_timer retry_timer_;     // strand_ only
    bool stopping_ = false;                     // strand_ only
    std::uint16_t port_ = 0;
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ended_channel_;

    std::mutex mu_;  // guards started_ and ended_
    std::condition_variable ended_cv_;
    bool started_ = false;
    bool ended_ = false;
};

}  // namespace zolvet::mail_catcher
