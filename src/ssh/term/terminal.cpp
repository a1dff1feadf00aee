/*
 * Runs an SSH terminal as a coroutine on its own strand, which alone drives the channel once it is
 * spawned. Commands find the terminal's queue in a mutex-guarded registry and send it messages;
 * the reader takes them, paces the input, emits output as events and reports the end with an exit
 * event. An agent terminal also keeps its latest output and runs one framed command at a time,
 * answered through a callback. Closing takes the terminal out of the registry at once, while its
 * reader counts as running until its session is freed, which is what program exit waits for.
 */
#include "ssh/term/terminal.h"

#include <libssh2.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/await_room.h"
#include "core/error.h"
#include "core/uuid.h"
#include "lib/app.h"
#include "lib/dispatcher.h"
#include "ssh/exec/connection.h"
#include "ssh/term/input_pacer.h"
#include "ssh/term/pty_capture.h"
#include "terminal/utf8_carry.h"
#include "vault/team/team_fetch.h"

namespace zolvet::ssh {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Errors come back as values instead of exceptions. Ringing the doorbell cancels a pending wait
// with an error, and `||` ends only on a success: a throwing wait would leave the race running
// after a ring.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 8'192;
// Input goes out in pieces of at most this size (libssh2 itself sends at
// most 32,700 bytes per call).
constexpr std::size_t kWriteChunk = 8'192;
// The longest a reader sleeps before it asks libssh2 again even without a
// sign from the socket: libssh2 may take a packet off the socket inside
// another call and keep it, and the socket then has nothing more to signal.
constexpr auto kRecheck = std::chrono::seconds(1);

// One request to a reader. Resize uses cols and rows; RunCommand uses marker, timeout and reply;
// Close needs nothing but its kind.
struct TermMessage {
    enum class Kind { Write, Resize, Close, RunCommand };
    Kind kind = Kind::Close;
    std::string bytes;  // Write: the input; RunCommand: the command
    std::uint32_t cols = 0;
    std::uint32_t rows = 0;
    std::string marker;
    std::chrono::milliseconds timeout{0};
    AgentReply reply;
};

// Every RunCommand is answered exactly once, also when it never ran.
void answer_unrun(std::deque<TermMessage>& items) {
    for (TermMessage& m : items) {
        if (m.kind == TermMessage::Kind::RunCommand && m.reply) m.reply(std::string("session_closed"));
    }
}

// An unbounded queue with a doorbell the reader can await beside its socket.
// The doorbell is a timer on the reader's strand: ringing moves its expiry
// to the past, so a ring is never lost, whether the reader waits already or
// only later; the reader re-arms it before it takes the queued messages.
class TermQueue : public std::enable_shared_from_this<TermQueue> {
public:
    // An expiry at the maximum means silent: a wait on the bell lasts until a ring moves it.
    explicit TermQueue(asio::any_io_executor strand) : strand_(strand), bell_(strand) {
        bell_.expires_at(asio::steady_timer::time_point::max());
    }

    // False once the reader has ended. A Close is seen at once, ahead of
    // input still waiting to go out.
    bool send(TermMessage message) {
        {
            // close_receiver sets closed_ under the same lock, so a message is either refused here
            // or still in the queue when the rest is drained; no command goes unanswered between
            // the two.
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            if (message.kind == TermMessage::Kind::Close) close_requested_.store(true);
            items_.push_back(std::move(message));
        }
        // A timer must not be touched from two threads at once, so the ring is posted to the
        // strand the reader runs on. The shared pointer keeps the queue alive until the ring has
        // run.
        asio::post(strand_, [self = shared_from_this()] { self->bell_.expires_at(asio::steady_timer::time_point::min()); });
        return true;
    }
    std::optional<TermMessage> pop() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return std::nullopt;
        TermMessage out = std::move(items_.front());
        items_.pop_front();
        return out;
    }
    // Refuses further messages and answers the commands still queued. The replies run after the
    // lock is released, so a reply may call send() on this queue, which then returns false.
    void close_receiver() {
        std::deque<TermMessage> dropped;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            dropped.swap(items_);
        }
        answer_unrun(dropped);
    }
    // Stays true once set, and is read without the mutex, so the reader can check it in each pass
    // while earlier messages still wait.
    bool close_requested() const { return close_requested_.load(); }
    // On the reader's strand only.
    void rearm() { bell_.expires_at(asio::steady_timer::time_point::max()); }
    asio::steady_timer& bell() { return bell_; }

private:
    std::mutex mutex_;
    std::deque<TermMessage> items_;
    bool closed_ = false;
    std::atomic<bool> close_requested_{false};
    asio::any_io_executor strand_;
    asio::steady_timer bell_;
};

// What the registry knows of an open terminal. The queue is shared, so a copy of the entry stays
// usable after the entry is erased; send() then tells whether the reader has ended.
struct TermEntry {
    std::shared_ptr<TermQueue> queue;
    bool agent = false;
    CredentialBinding binding{};  // an agent terminal's: what it was opened with
};

// State common to all terminals, guarded by `mutex`. Messages are sent after the mutex is
// released. `hosts` and `agent_output` keep a terminal's values until its reader ends, longer than
// `terminals` does when someone closes it, so an id found in `hosts` may have no entry in
// `terminals`.
struct TermRegistry {
    std::mutex mutex;
    std::map<std::string, TermEntry> terminals;
    std::map<std::string, std::string> hosts;            // terminal id -> host_port_key
    std::map<std::string, std::string> agent_terminals;  // connection id -> terminal id
    std::map<std::string, std::string> agent_output;     // terminal id -> last output bytes
    std::size_t running = 0;                             // readers not yet ended
    std::condition_variable ended;
};

TermRegistry& registry() {
    // Not destroyed at program end, so a reader that is still finishing while static objects are
    // torn down finds a valid registry.
    static TermRegistry* r = new TermRegistry();
    return *r;
}

std::mutex g_clock_mutex;
// Measures idle time and command deadlines and can be replaced through set_ssh_term_clock. Input
// pacing reads the steady clock directly, so the two kinds of time must not be mixed in one
// subtraction.
TermClock g_clock = [] { return std::chrono::steady_clock::now(); };
std::chrono::milliseconds g_idle_limit = std::chrono::hours(1);
std::atomic<bool> g_exiting{false};

// The clock function runs with g_clock_mutex held: one that called set_ssh_term_clock would
// deadlock.
std::chrono::steady_clock::time_point clock_now() {
    std::lock_guard lock(g_clock_mutex);
    return g_clock();
}
std::chrono::milliseconds idle_limit() {
    std::lock_guard lock(g_clock_mutex);
    return g_idle_limit;
}

void emit_output(lib::App& app, const std::string& id, std::string text) {
    Json payload = Json::object();
    payload["id"] = id;
    payload["data"] = std::move(text);
    app.emit("ssh-term-output", payload);
}

// Ends the channel and the connection; bounded, so a peer that stalls
// cannot hold the reader (or the program's exit).
asio::awaitable<void> close_channel(SshSession& ssh, LIBSSH2_CHANNEL* channel) {
    // The close may take its full 2 s with a silent peer, longer than the 1.5 s that
    // on_ssh_term_exit waits, so it is skipped once the program is exiting.
    if (!g_exiting.load()) {
        ssh.set_timeout(std::chrono::milliseconds(2'000));
        std::function<int()> close = [channel] { return libssh2_channel_close(channel); };
        co_await ssh.call(close);
    }
    // Has to come before the free: on a live non-blocking session libssh2_channel_free can ask to
    // be called again with the channel still held.
    ssh.shut_down_for_free();
    libssh2_channel_free(channel);
}

// Serves one terminal until it ends, owning its session and channel. A pass checks the idle limit
// and Close, then the running command's deadline, takes messages, writes at most one piece, reads
// at most one chunk, and sleeps only if none of that got anywhere. `agent_key` is the connection
// id of an agent terminal and empty for a user's own. Leaving the loop without a reason is a
// normal end; the cleanup after it runs in both cases.
asio::awaitable<void> reader_loop(lib::App& app, std::string id, std::optional<std::string> agent_key,
                                  std::unique_ptr<SshSession> ssh, LIBSSH2_CHANNEL* channel,
                                  std::shared_ptr<TermQueue> queue) {
    LIBSSH2_SESSION* raw = ssh->raw();
    tcp::socket& socket = ssh->socket();
    std::vector<char> buffer(kReadChunk);
    // What utf8_carry_split holds back from one read for the next; flushed after the loop.
    std::string carry;
    std::optional<std::string> reason;
    // Moved on by input, a new command and output, but not by a resize, so resizing a window does
    // not keep an idle terminal open.
    auto last_activity = clock_now();
    // Input the channel's window could not take yet: written in the next
    // passes, before any later message, so a long paste loses nothing.
    std::string pending;
    // Offset into `pending`: the bytes from here on still have to go. Whoever replaces or clears
    // `pending` must set this to 0 as well.
    std::size_t sent = 0;
    InputPacer pacer;
    // The agent command being run; its text may still be in `pending`.
    struct CommandCapture {
        AgentReply reply;
        std::unique_ptr<PtyCapture> capture;
        std::chrono::steady_clock::time_point deadline;
        // When Ctrl-C was queued for the overrun command; empty until then, so it is sent once.
        std::optional<std::chrono::steady_clock::time_point> interrupted;
    };
    std::optional<CommandCapture> command;
    bool command_unsent = false;  // the wrapped command is not wholly written yet
    // Ends the running command with its one answer; `command` must be set. The state is cleared
    // before the callback runs, so nothing can answer the same command again.
    auto answer = [&](AgentResult result) {
        AgentReply reply = std::move(command->reply);
        command.reset();
        command_unsent = false;
        if (reply) reply(std::move(result));
    };
    try {
        for (;;) {
            auto limit = idle_limit();
            if (clock_now() - last_activity >= limit) {
                reason = "closed after 1 hour of inactivity";
                break;
            }
            // Closing ends the terminal now: input still waiting for the
            // channel (a paste into a program that reads nothing) is dropped.
            if (queue->close_requested()) break;
            bool progressed = false;
            // Comes before the messages are taken because a resize below suspends this coroutine
            // and a ring can arrive meanwhile. Re-arming afterwards would wipe out that ring and
            // leave its message waiting for the next recheck.
            queue->rearm();
            if (command) {
                auto now = clock_now();
                // An overrun command ends in two steps. With a timeout of 30 s, Ctrl-C is queued
                // at 30 s; if the capture sees the end by 32 s, the command's own exit status is
                // answered, otherwise the output so far with -1.
                if (!command->interrupted && now >= command->deadline) {
                    // Ctrl-C goes after whatever input is still queued for the channel.
                    if (sent >= pending.size()) {
                        pending.clear();
                        sent = 0;
                    }
                    pending.push_back('\x03');
                    command->interrupted = now;
                    progressed = true;
                } else if (command->interrupted && now - *command->interrupted >= std::chrono::seconds(2)) {
                    CapturedCommand got = command->capture->finish(-1);
                    answer(ExecOutput{std::move(got.output), "", got.exit_code});
                    progressed = true;
                }
            }
            bool closing = false;
            // A message is taken only when earlier input has gone out whole, which keeps input and
            // resizes in the order they were sent. A resize behind a long paste therefore waits
            // for the paste.
            while (sent >= pending.size() && !closing) {
                std::optional<TermMessage> message = queue->pop();
                if (!message) break;
                progressed = true;
                switch (message->kind) {
                    case TermMessage::Kind::Write:
                        last_activity = clock_now();
                        pending = std::move(message->bytes);
                        sent = 0;
                        pacer.start(std::chrono::steady_clock::now(), ssh->ignored_echo_bytes());
                        break;
                    case TermMessage::Kind::Resize: {
                        std::uint32_t cols = message->cols;
                        std::uint32_t rows = message->rows;
                        // A named function object, as SshSession::call requires, with the size
                        // copied into it, since the call may be repeated over several waits.
                        std::function<int()> resize = [channel, cols, rows] {
                            return libssh2_channel_request_pty_size_ex(channel, static_cast<int>(cols),
                                                                       static_cast<int>(rows), 0, 0);
                        };
                        co_await ssh->call(resize);  // the outcome is not the user's concern
                        break;
                    }
                    case TermMessage::Kind::Close:
                        closing = true;
                        break;
                    case TermMessage::Kind::RunCommand: {
                        // A second command is refused rather than queued: its text would be typed
                        // into the one still running, and there is room for one capture only.
                        if (command) {
                            if (message->reply) message->reply(std::string("a command is already running"));
                            break;
                        }
                        std::unique_ptr<PtyCapture> capture = make_pty_capture(message->marker);
                        // Refused before anything is written, so the shell does not see a command
                        // whose end could not be recognised.
                        if (!capture) {
                            if (message->reply) message->reply(std::string("agent command capture unavailable"));
                            break;
                        }
                        last_activity = clock_now();
                        // The capture frames the command before it is moved into `command` below;
                        // after that move the local pointer is empty.
                        pending = capture->wrap(message->bytes);
                        sent = 0;
                        pacer.start(std::chrono::steady_clock::now(), ssh->ignored_echo_bytes());
                        // The time limit starts when the reader takes the message, not when it was
                        // sent, so time spent queued behind other input does not count.
                        command = CommandCapture{std::move(message->reply), std::move(capture),
                                                 last_activity + message->timeout, std::nullopt};
                        command_unsent = true;
                        break;
                    }
                }
            }
            if (closing) break;
            // libssh2 wants a write it left half-sent repeated before any
            // other call on the session: no read until it went out.
            bool write_blocked = false;
            // The pacer is asked only when input waits, since asking may grant a probe. An answer
            // of 0 skips the write but not the read below: the server's reports arrive while
            // libssh2 reads.
            std::uint64_t allowed = sent < pending.size()
                                        ? pacer.allowance(std::chrono::steady_clock::now(), ssh->ignored_echo_bytes())
                                        : 0;
            bool paced = sent < pending.size() && allowed == 0;
            std::uint64_t reported_before = ssh->ignored_echo_bytes();
            if (sent < pending.size() && !paced) {
                // Take 20,000 waiting bytes without carriage returns, whole writes and a server
                // that sends nothing back. The allowance is 16,384, so a piece of 8,192 goes, then
                // another 8,192. The limit is now reached with 3,616 bytes left, and the pacer
                // grants a probe of 1 byte; after it the answer is 0 until a report or output
                // comes or 200 ms have passed.
                auto limit = static_cast<std::size_t>(std::min<std::uint64_t>(kWriteChunk, allowed));
                std::size_t chunk = input_piece_length(std::string_view(pending).substr(sent), limit);
                // libssh2 may take fewer bytes than offered. `sent` and the pacer move on by the
                // number taken, and the rest is offered again in a later pass.
                ssize_t n = ssh->bounded([&] { return libssh2_channel_write(channel, pending.data() + sent, chunk); });
                if (n > 0) {
                    sent += static_cast<std::size_t>(n);
                    pacer.sent(std::chrono::steady_clock::now(), static_cast<std::size_t>(n), ssh->ignored_echo_bytes());
                    progressed = true;
                    if (sent == pending.size()) {
                        pending.clear();
                        sent = 0;
                        command_unsent = false;
                    }
                } else if (n < 0 && !is_timeout_rc(static_cast<int>(n))) {
                    std::string failure = "write failed: " + session_error_text(raw, static_cast<int>(n));
                    // `command_unsent` tells whose input failed: true means the wrapped command
                    // itself was still going out. Any other failed write ends the terminal.
                    if (command && command_unsent) {
                        // Only the command is lost; the terminal carries on.
                        pending.clear();
                        sent = 0;
                        answer(failure);
                        continue;
                    }
                    reason = std::move(failure);
                    break;
                } else {
                    // Taking no bytes is treated like "would block": `sent` stays put and the same
                    // position is offered again after a wait.
                    write_blocked = true;
                }
            }
            // A blocked write stands in as a read that found nothing. is_timeout_rc has to accept
            // LIBSSH2_ERROR_EAGAIN, or the check below would report a failed read and end the
            // terminal.
            ssize_t n = write_blocked ? LIBSSH2_ERROR_EAGAIN : ssh->bounded([&] {
                return libssh2_channel_read(channel, buffer.data(), buffer.size());
            });
            // One chunk at most is read per pass, so a server that floods output cannot keep
            // messages, input and the command's deadline from being looked at in between.
            if (n > 0) {
                last_activity = clock_now();
                pacer.output_seen();
                std::string_view bytes(buffer.data(), static_cast<std::size_t>(n));
                if (agent_key) {
                    TermRegistry& r = registry();
                    std::lock_guard lock(r.mutex);
                    std::string& ring = r.agent_output[id];
                    ring.append(bytes);
                    // Drops the oldest bytes: 100 bytes over the limit remove the first 100. The
                    // cut is made by bytes, so the kept text may begin inside a UTF-8 character.
                    if (ring.size() > kAgentOutputLimit) ring.erase(0, ring.size() - kAgentOutputLimit);
                }
                if (command) {
                    // The capture gets the raw bytes, before the UTF-8 split. The same bytes still
                    // go to the interface, so the user sees the command run.
                    if (std::optional<CapturedCommand> done = command->capture->feed(bytes)) {
                        answer(ExecOutput{std::move(done->output), "", done->exit_code});
                    }
                }
                emit_output(app, id, terminal::utf8_carry_split(carry, bytes));
                // The server sets the pace: while the interface's reader is
                // behind, the channel is not read (its window then stops the
                // server); a command (Close) still ends the wait.
                if (!app.emitter().has_room()) {
                    co_await (await_room(app.emitter()) || queue->bell().async_wait(kTuple));
                }
                continue;
            }
            if (n < 0 && !is_timeout_rc(static_cast<int>(n))) {
                reason = "read failed: " + session_error_text(raw, static_cast<int>(n));
                break;
            }
            // End of file is asked for only when no write is left half-sent. It leaves `reason`
            // empty, so the exit event carries a null error.
            if (!write_blocked && libssh2_channel_eof(channel)) break;
            // The read may have taken the report that lets waiting input go.
            if (paced && ssh->ignored_echo_bytes() != reported_before) progressed = true;
            // A pass that got something done goes round again before sleeping: libssh2 may have
            // more at hand while the socket stays quiet.
            if (progressed) continue;

            // Nothing to do: wait for the socket, a message or the idle end.
            auto now = clock_now();
            // The sleep lasts until the nearest of the idle end, the command's next step and the
            // pacer's wake time, held between 1 ms and 1 s. With 40 minutes of idle time left and
            // a command deadline in 300 ms it is 300 ms; with the idle end alone it is 1 s; a
            // moment already past gives 1 ms.
            auto left = last_activity + limit - now;
            if (command) {
                auto next = command->interrupted ? *command->interrupted + std::chrono::seconds(2) : command->deadline;
                left = std::min<std::chrono::steady_clock::duration>(left, next - now);
            }
            if (paced) {
                // The pacer's times come from the steady clock, so what is left is measured with
                // it and not with `now`.
                left = std::min<std::chrono::steady_clock::duration>(
                    left, pacer.wake_at() - std::chrono::steady_clock::now());
            }
            asio::steady_timer timer(socket.get_executor(),
                                     std::clamp<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(1),
                                                                                     kRecheck));
            int directions = libssh2_session_block_directions(raw);
            // Writability is awaited only when libssh2 has something to send. An idle socket is
            // nearly always writable, so waiting for that at other times would end at once and
            // keep the loop spinning.
            if (directions & LIBSSH2_SESSION_BLOCK_OUTBOUND) {
                co_await (socket.async_wait(tcp::socket::wait_read, kTuple) ||
                          socket.async_wait(tcp::socket::wait_write, kTuple) ||
                          queue->bell().async_wait(kTuple) || timer.async_wait(kTuple));
            } else {
                co_await (socket.async_wait(tcp::socket::wait_read, kTuple) ||
                          queue->bell().async_wait(kTuple) || timer.async_wait(kTuple));
            }
        }
    } catch (const std::exception& e) {
        reason = std::string("read failed: ") + e.what();
    }
    // Text held back from the last read goes out before the exit event, so the interface has all
    // output by then.
    if (std::string rest = terminal::utf8_carry_flush(carry); !rest.empty()) emit_output(app, id, std::move(rest));
    if (command) answer(std::string("session_closed"));
    // Done before the channel is closed, which can take 2 s: senders get "terminal closed" and
    // queued commands their answer without waiting for the peer.
    queue->close_receiver();
    try {
        co_await close_channel(*ssh, channel);
    } catch (...) {
    }
    {
        TermRegistry& r = registry();
        std::lock_guard lock(r.mutex);
        // The entry may be gone already, because the functions that close a terminal erase it
        // before they send Close.
        if (auto it = r.terminals.find(id); it != r.terminals.end() && it->second.queue == queue) r.terminals.erase(it);
        r.hosts.erase(id);
        r.agent_output.erase(id);
        if (agent_key) {
            // The connection may have a newer terminal by now. If find_agent_terminal dropped
            // terminal A for a changed binding and B was registered for the same connection, A's
            // reader ends later and must leave B's mapping in place.
            if (auto it = r.agent_terminals.find(*agent_key); it != r.agent_terminals.end() && it->second == id) {
                r.agent_terminals.erase(it);
            }
        }
    }
    Json payload = Json::object();
    payload["id"] = id;
    payload["error"] = reason ? Json(*reason) : Json(nullptr);
    app.emit("ssh-term-exit", payload);
    // The session is freed before the count goes down, so on_ssh_term_exit, seeing 0, knows that
    // no reader still holds one.
    ssh.reset();
    TermRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    --r.running;
    r.ended.notify_all();
}

// Answers a copy, so the caller can send to the queue without the registry's lock. The reader may
// end in between, which send_or_closed turns into an error.
std::optional<TermEntry> find_terminal(const std::string& id) {
    TermRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.terminals.find(id);
    if (it == r.terminals.end()) return std::nullopt;
    return it->second;
}

void send_or_closed(const TermEntry& entry, TermMessage message) {
    if (!entry.queue->send(std::move(message))) throw Error("terminal closed");
}

}  // namespace

// Looks for a team credential first and reads the user's own vault only when the id does not
// resolve to one.
asio::awaitable<SshCredential> current_ssh_credential(lib::App& app, std::string conn_id) {
    if (std::optional<SshCredential> team = co_await resolve_ssh_credential(app, conn_id)) co_return std::move(*team);
    co_return co_await read_vault_ssh_credential(app, std::move(conn_id));
}

// Answers nullopt when the id is not a team vault reference; term_open hands that on to
// open_ssh_for_connection, while current_ssh_credential turns to the vault instead.
asio::awaitable<std::optional<SshCredential>> resolve_ssh_credential(lib::App& app, std::string conn_id) {
    std::optional<vault_team::TeamSshCredentials> team = co_await vault_team::resolve_team_vault_ref(app, conn_id);
    if (!team) co_return std::nullopt;
    SshCredential c;
    c.host = std::move(team->host);
    c.username = std::move(team->username);
    c.password = std::move(team->password);
    c.private_key = std::move(team->private_key);
    c.passphrase = std::move(team->passphrase);
    c.port = team->port;
    co_return c;
}

// Replaces the clock and the idle limit together. Terminals already running use both from their
// next pass on.
void set_ssh_term_clock(TermClock clock, std::chrono::milliseconds idle) {
    std::lock_guard lock(g_clock_mutex);
    g_clock = std::move(clock);
    g_idle_limit = idle;
}

// Hands the session and channel over to a new reader and answers the terminal's id. `app` is held
// by reference for as long as the reader runs.
std::string spawn_ssh_worker_thread(lib::App& app, std::unique_ptr<SshSession> session, LIBSSH2_CHANNEL* channel,
                                    std::optional<std::string> agent_key, std::string host_key,
                                    CredentialBinding binding) {
    std::string id = new_uuid_v4();
    auto strand = asio::make_strand(app.runtime().io());
    auto queue = std::make_shared<TermQueue>(strand);
    {
        // Registered and counted before the reader starts, so its cleanup finds what it has to
        // remove and the count cannot drop below zero.
        TermRegistry& r = registry();
        std::lock_guard lock(r.mutex);
        r.terminals[id] = TermEntry{queue, agent_key.has_value(), binding};
        r.hosts[id] = std::move(host_key);
        if (agent_key) {
            r.agent_terminals[*agent_key] = id;
            r.agent_output[id].clear();
        }
        ++r.running;
    }
    asio::co_spawn(strand, reader_loop(app, id, std::move(agent_key), std::move(session), channel, queue),
                   asio::detached);
    return id;
}

// Registers the terminal only if the host's key has not been forgotten since the connection was
// opened. known_hosts_remove raises the generation before it closes the host's agent terminals, so
// one registered earlier is closed there and one that comes later is refused here. On refusal the
// session is dropped along with `opened`.
std::string register_agent_terminal(lib::App& app, OpenedSsh opened, LIBSSH2_CHANNEL* channel,
                                    const std::string& conn_id) {
    std::string id;
    const HostKeySnapshot& snapshot = opened.snapshot;
    bool ok = with_generation_unchanged(snapshot, [&] {
        id = spawn_ssh_worker_thread(app, std::move(opened.session), channel, conn_id, snapshot.key, opened.binding);
    });
    if (!ok) throw Error(host_key_removed_text(snapshot.key));
    return id;
}

namespace {

// Takes the agent terminal `id` out of the registry; its queue, to be sent
// Close outside the lock. Under the registry's lock.
std::shared_ptr<TermQueue> take_agent_terminal(TermRegistry& r, const std::string& id) {
    auto it = r.terminals.find(id);
    // Answers nullptr for an unknown id and for a user's own terminal, which these closing paths
    // leave alone.
    if (it == r.terminals.end() || !it->second.agent) return nullptr;
    for (auto a = r.agent_terminals.begin(); a != r.agent_terminals.end();) {
        a = a->second == id ? r.agent_terminals.erase(a) : std::next(a);
    }
    std::shared_ptr<TermQueue> queue = it->second.queue;
    r.terminals.erase(it);
    return queue;
}

// Accepts a null queue, and ignores a refused message: the reader has then ended already.
void send_close(const std::shared_ptr<TermQueue>& queue) {
    if (queue) queue->send(TermMessage{TermMessage::Kind::Close, {}, 0, 0, {}, {}, {}});
}

}  // namespace

// Answers the connection's agent terminal only if it was opened with the same binding. One opened
// with another is closed and nullopt returned, so a command does not run under a credential the
// connection no longer has.
std::optional<std::string> find_agent_terminal(const std::string& conn_id, const CredentialBinding& binding) {
    std::shared_ptr<TermQueue> stale;
    {
        TermRegistry& r = registry();
        std::lock_guard lock(r.mutex);
        auto it = r.agent_terminals.find(conn_id);
        if (it == r.agent_terminals.end()) return std::nullopt;
        auto entry = r.terminals.find(it->second);
        if (entry != r.terminals.end() && same_binding(entry->second.binding, binding)) {
            return it->second;
        }
        stale = take_agent_terminal(r, it->second);
        // term_close erases only the entry in `terminals`, so the connection can still point to a
        // closed terminal; this removes that leftover.
        r.agent_terminals.erase(conn_id);
    }
    send_close(stale);
    return std::nullopt;
}

// Answers how many terminals were told to close; their readers end later, on their own strands.
std::size_t close_all_agent_terminals() {
    std::vector<std::shared_ptr<TermQueue>> closing;
    {
        TermRegistry& r = registry();
        std::lock_guard lock(r.mutex);
        // The ids are copied first because take_agent_terminal erases from the map this loop
        // walks.
        std::vector<std::string> ids;
        for (const auto& [conn_id, id] : r.agent_terminals) ids.push_back(id);
        for (const std::string& id : ids) {
            if (std::shared_ptr<TermQueue> queue = take_agent_terminal(r, id)) closing.push_back(std::move(queue));
        }
        r.agent_terminals.clear();
    }
    for (auto& queue : closing) send_close(queue);
    return closing.size();
}

// Either throws, and `reply` is then not called, or `reply` is called once later. It runs inside
// the terminal's reader, so a reply that blocks also stops that terminal's input and output.
void send_agent_command(const std::string& term_id, std::string command, std::string marker,
                        std::chrono::milliseconds timeout, AgentReply reply) {
    std::optional<TermEntry> entry = find_terminal(term_id);
    if (!entry || !entry->agent) throw Error("terminal not found: " + term_id);
    TermMessage message{TermMessage::Kind::RunCommand, std::move(command), 0, 0, std::move(marker), timeout,
                        std::move(reply)};
    send_or_closed(*entry, std::move(message));
}

// The latest raw output bytes, still readable after a close until the reader has ended. An unknown
// id and a user's own terminal both give an empty string.
std::string agent_terminal_output(const std::string& term_id) {
    TermRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.agent_output.find(term_id);
    return it == r.agent_output.end() ? std::string() : it->second;
}

// Closes the agent terminals opened to the host `key` and answers their number; the user's own
// terminals to that host stay open.
std::size_t close_agent_terminals_for_host(const std::string& key) {
    std::vector<std::shared_ptr<TermQueue>> closing;
    {
        TermRegistry& r = registry();
        std::lock_guard lock(r.mutex);
        for (const auto& [id, host] : r.hosts) {
            if (host != key) continue;
            auto it = r.terminals.find(id);
            if (it == r.terminals.end() || !it->second.agent) continue;
            for (auto a = r.agent_terminals.begin(); a != r.agent_terminals.end();) {
                a = a->second == id ? r.agent_terminals.erase(a) : std::next(a);
            }
            closing.push_back(it->second.queue);
            r.terminals.erase(it);
        }
    }
    for (auto& queue : closing) queue->send(TermMessage{TermMessage::Kind::Close, {}, 0, 0, {}, {}, {}});
    return closing.size();
}

namespace {

// Opens a user's terminal: connection, channel, pseudo-terminal, shell, in that order, since a
// shell started before the pty request would run without a terminal. A failing step throws, and
// dropping `opened` ends the connection.
asio::awaitable<Json> term_open(lib::Invocation& in) {
    lib::App& app = in.app();
    auto conn_id = in.arg<std::string>("connId");
    auto cols = in.arg<std::uint32_t>("cols");
    auto rows = in.arg<std::uint32_t>("rows");
    std::optional<SshCredential> credential = co_await resolve_ssh_credential(app, conn_id);
    OpenedSsh opened = co_await open_ssh_for_connection(app, conn_id, std::move(credential), CheckMode::Interactive);
    SshSession& ssh = *opened.session;
    LIBSSH2_SESSION* raw = ssh.raw();
    LIBSSH2_CHANNEL* channel = nullptr;
    {
        // libssh2 answers a pointer here, while call() needs a return code. A null channel
        // therefore gives the session's last error: "would block" makes call() wait and try again,
        // anything else ends the attempt.
        std::function<int()> open = [&] {
            channel = libssh2_channel_open_session(raw);
            return channel ? 0 : libssh2_session_last_errno(raw);
        };
        int rc = co_await ssh.call(open);
        // The session frees a channel it still holds when it is dropped.
        if (rc != 0 || !channel) throw Error("ssh channel open failed: " + session_error_text(raw, rc));
    }
    {
        std::function<int()> pty = [&] {
            return libssh2_channel_request_pty_ex(channel, "xterm-256color", 14, nullptr, 0, static_cast<int>(cols),
                                                  static_cast<int>(rows), 0, 0);
        };
        int rc = co_await ssh.call(pty);
        if (rc != 0) throw Error("pty request failed: " + session_error_text(raw, rc));
    }
    {
        std::function<int()> shell = [&] { return libssh2_channel_shell(channel); };
        int rc = co_await ssh.call(shell);
        if (rc != 0) throw Error("shell start failed: " + session_error_text(raw, rc));
    }
    std::string key = opened.snapshot.key;
    // From here the reader owns the session; `ssh`, `raw` and `channel` must not be used again in
    // this function. The missing agent key marks the terminal as the user's own.
    std::string id = spawn_ssh_worker_thread(app, std::move(opened.session), channel, std::nullopt, std::move(key));
    Json out = Json::object();
    out["termId"] = id;
    co_return out;
}

Json term_write(lib::Invocation& in) {
    auto id = in.arg<std::string>("termId");
    auto data = in.arg<std::string>("data");
    std::optional<TermEntry> entry = find_terminal(id);
    if (!entry) throw Error("terminal not found: " + id);
    // The whole message has to be a single Ctrl-C: "\x03" passes, while "\x03ls" is refused. The
    // user can interrupt an agent's command but not type into its shell.
    if (entry->agent && data != "\x03") throw Error("this terminal runs approved commands only; use your own tab to type");
    send_or_closed(*entry, TermMessage{TermMessage::Kind::Write, std::move(data), 0, 0, {}, {}, {}});
    return nullptr;
}

Json term_resize(lib::Invocation& in) {
    auto id = in.arg<std::string>("termId");
    auto cols = in.arg<std::uint32_t>("cols");
    auto rows = in.arg<std::uint32_t>("rows");
    std::optional<TermEntry> entry = find_terminal(id);
    if (!entry) throw Error("terminal not found: " + id);
    send_or_closed(*entry, TermMessage{TermMessage::Kind::Resize, {}, cols, rows, {}, {}, {}});
    return nullptr;
}

// An unknown id is no error, so closing twice does no harm. The entry goes at once, and later
// writes fail with "terminal not found" even while the reader is still ending.
Json term_close(lib::Invocation& in) {
    auto id = in.arg<std::string>("termId");
    std::shared_ptr<TermQueue> queue;
    {
        TermRegistry& r = registry();
        std::lock_guard lock(r.mutex);
        auto it = r.terminals.find(id);
        if (it == r.terminals.end()) return nullptr;
        queue = std::move(it->second.queue);
        r.terminals.erase(it);
    }
    queue->send(TermMessage{TermMessage::Kind::Close, {}, 0, 0, {}, {}, {}});
    return nullptr;
}

// Gives a view that opens late the output kept for an agent terminal. A user's own terminal keeps
// none and gives an empty string.
Json term_attach(lib::Invocation& in) {
    auto id = in.arg<std::string>("termId");
    std::string bytes;
    {
        TermRegistry& r = registry();
        std::lock_guard lock(r.mutex);
        if (!r.terminals.contains(id)) throw Error("terminal not found: " + id);
        if (auto it = r.agent_output.find(id); it != r.agent_output.end()) bytes = it->second;
    }
    // A carry of its own, so this conversion leaves the reader's half-received character alone.
    std::string carry;
    std::string text = terminal::utf8_carry_split(carry, bytes);
    text += terminal::utf8_carry_flush(carry);
    return text;
}

}  // namespace

void register_ssh_term_commands(lib::CommandRegistry& commands) {
    commands.bind("ssh_term_open", &term_open);
    commands.bind("ssh_term_write", &term_write);
    commands.bind("ssh_term_resize", &term_resize);
    commands.bind("ssh_term_close", &term_close);
    commands.bind("ssh_term_attach", &term_attach);
}

// Ends all terminals at program exit. The exiting flag is set before Close is sent so that readers
// skip the slow channel close. The readers must still be able to run meanwhile, so this must not
// block a thread they depend on.
void on_ssh_term_exit(lib::App&) {
    g_exiting.store(true);
    std::vector<std::shared_ptr<TermQueue>> queues;
    TermRegistry& r = registry();
    {
        std::lock_guard lock(r.mutex);
        for (auto& [id, entry] : r.terminals) queues.push_back(entry.queue);
        r.terminals.clear();
        r.agent_terminals.clear();
    }
    for (auto& queue : queues) queue->send(TermMessage{TermMessage::Kind::Close, {}, 0, 0, {}, {}, {}});
    std::unique_lock lock(r.mutex);
    // Waiting releases the registry's lock, which the readers need for their cleanup. The count
    // includes terminals closed earlier whose readers are still ending; after 1.5 s exit goes on
    // without the rest.
    r.ended.wait_for(lock, std::chrono::milliseconds(1'500), [&] { return r.running == 0; });
    lock.unlock();
    drop_all_exec_sessions();
}

}  // namespace zolvet::ssh
