/*
 * Runs one command on an SSH session, collects both output streams up to a limit, and reports how
 * far the command got. That report decides what follows: a command that surely did not start may
 * be tried on a new session, while one that may have started is not run again. ssh_exec_cached
 * uses a registered session under its lock and drops it after a failure; ssh_exec_collect runs on
 * a freshly opened session and registers it afterwards. Time-outs and read failures still return
 * the output gathered so far, with a note added to stderr.
 */
#include "ssh/exec/exec_run.h"

#include <libssh2.h>
#include <openssl/sha.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "core/c_text.h"
#include "core/error.h"
#include "lib/app.h"
#include "terminal/utf8_carry.h"

namespace zolvet::ssh {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// Errors come back as values and are not thrown, so a wait that is cancelled or fails simply ends.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 8'192;

// Decodes a whole stream at once after reading has ended, so a character split between two reads
// is complete again by then.
std::string decode(const std::string& bytes) {
    std::string carry;
    std::string text = terminal::utf8_carry_split(carry, bytes);
    return text + terminal::utf8_carry_flush(carry);
}

// Gives the session the time left, held between 100 ms and 15 s. With 30 s left it sets 15,000 ms;
// with 40 ms left, or the deadline passed, it sets 100, so a call can run slightly past the
// deadline.
void set_left(SshSession& session, Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    session.set_timeout(std::chrono::milliseconds(std::clamp<long long>(left, 100, 15'000)));
}

}  // namespace

// Truncation has no field of its own here; it shows as the marker line at the end of the text.
Json exec_output_json(const ExecOutput& output) {
    Json out = Json::object();
    out["stdout"] = output.stdout_text;
    out["stderr"] = output.stderr_text;
    out["exitCode"] = output.exit_code;
    return out;
}

bool append_exec_bytes(std::string& stream, std::string_view bytes) {
    // Relies on the stream not being over the limit, or the unsigned subtraction would wrap;
    // appending only through this function keeps that true. With room for 100 bytes, 150 arriving
    // bytes keep their first 100 and answer false, while exactly 100 answer true.
    std::size_t room = kExecStreamLimit - stream.size();
    std::size_t keep = std::min<std::size_t>(room, bytes.size());
    stream.append(bytes.data(), keep);
    return keep == bytes.size();
}

std::string exec_stream_text(const std::string& bytes, bool truncated) {
    std::string text = decode(bytes);
    if (truncated) text += "\n[output truncated at 256 KB]";
    return text;
}

// No value means 30 s; otherwise 0 becomes 1 and 1,000 becomes 300.
std::chrono::seconds exec_timeout_of(std::optional<std::uint64_t> seconds) {
    if (!seconds) return std::chrono::seconds(30);
    return std::chrono::seconds(std::clamp<std::uint64_t>(*seconds, 1, 300));
}

// The result is the SHA-256 digest of the bytes as 64 lowercase hex digits, not the bytes
// themselves in hex.
std::string hex_lower(std::span<const unsigned char> bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(bytes.data(), bytes.size(), digest);
    std::string out;
    for (unsigned char b : digest) out += fmt::format("{:02x}", b);
    return out;
}

asio::awaitable<ExecOutcome> ssh_exec_run(SshSession& session, std::string command, std::chrono::seconds timeout) {
    ExecOutcome outcome;
    // The server hands the command to a shell as a C string: it would run
    // only what comes before a NUL.
    if (holds_nul(command)) {
        outcome.failure = "exec failed: Invalid argument: a NUL byte cannot be sent in a command";
        co_return outcome;
    }
    LIBSSH2_SESSION* raw = session.raw();
    // One deadline covers opening the channel, starting the command and reading. It starts here,
    // so time a caller spent waiting for the session's lock does not count.
    auto deadline = Clock::now() + timeout;
    set_left(session, deadline);
    LIBSSH2_CHANNEL* channel = nullptr;
    {
        std::function<int()> open = [&] {
            channel = libssh2_channel_open_session(raw);
            // libssh2 answers a null channel both for a real failure and for would-block, so the
            // session's last error is passed on as the return code to tell them apart.
            return channel ? 0 : libssh2_session_last_errno(raw);
        };
        int rc = co_await session.call(open);
        if (rc != 0 || !channel) {
            outcome.failure = "ssh channel open failed: " + session_error_text(raw, rc);
            co_return outcome;
        }
    }
    set_left(session, deadline);
    {
        std::function<int()> exec = [&] {
            return libssh2_channel_process_startup(channel, "exec", 4, command.data(),
                                                   static_cast<unsigned>(command.size()));
        };
        int rc = co_await session.call(exec);
        if (rc != 0) {
            std::string text = "exec failed: " + session_error_text(raw, rc);
            // These two codes mean that the request was not sent or that the server refused it, so
            // the command did not run. After any other error, such as a lost reply, the server may
            // already be running it.
            if (rc == LIBSSH2_ERROR_SOCKET_SEND || rc == LIBSSH2_ERROR_CHANNEL_REQUEST_DENIED) {
                outcome.kind = ExecOutcome::Kind::NotStarted;
                outcome.failure = std::move(text);
            } else {
                outcome.kind = ExecOutcome::Kind::MaybeStarted;
                outcome.failure =
                    text + " \u2014 the command may have started on the server, so it was not run again";
            }
            co_return outcome;
        }
    }
    std::string streams[2];
    bool open[2] = {true, true};
    bool truncated[2] = {false, false};
    std::vector<char> buffer(kReadChunk);
    std::chrono::milliseconds backoff{0};
    std::optional<std::string> read_failure;
    bool timed_out = false;
    bool first = true;
    for (;;) {
        if (!first && !open[0] && !open[1]) break;
        first = false;
        if (Clock::now() >= deadline) {
            timed_out = true;
            break;
        }
        bool progress = false;
        // The loop index is also libssh2's stream number: 0 for stdout, 1 for stderr. Both are
        // read in each pass, so a command that fills one stream is not held up while the other is
        // quiet.
        for (int stream = 0; stream < 2 && !read_failure; ++stream) {
            if (!open[stream]) continue;
            ssize_t n =
                session.bounded([&] { return libssh2_channel_read_ex(channel, stream, buffer.data(), buffer.size()); });
            if (n == LIBSSH2_ERROR_EAGAIN) continue;
            if (n < 0) {
                read_failure = "read failed: " + session_error_text(raw, static_cast<int>(n));
            } else if (n == 0) {
                open[stream] = false;
            } else {
                // Bytes past the limit are read and thrown away. If reading stopped there, the
                // channel's window would fill and the command could block before it ends.
                if (!append_exec_bytes(streams[stream], std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
                    truncated[stream] = true;
                }
                progress = true;
            }
        }
        if (read_failure) break;
        if (progress) {
            backoff = std::chrono::milliseconds(0);
            continue;
        }
        // Both streams ended in this pass, so the wait is skipped and the top of the loop leaves.
        if (!open[0] && !open[1]) continue;
        // Idle passes wait up to 1, 2, 4, 8, 16 and then 20 ms; any data sets the back-off to zero
        // again.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(1)
                                       : std::min(backoff * 2, std::chrono::milliseconds(20));
        // The idle pass waits on the event loop: for the socket, or the
        // back-off (a stream's end may need no new bytes), never past the deadline.
        auto wait = std::min<Clock::duration>(backoff, std::max<Clock::duration>(deadline - Clock::now(), {}));
        asio::steady_timer timer(session.socket().get_executor(), wait);
        // Whichever wait ends first cancels the other. The result is not looked at, because the
        // next pass reads both streams anyway.
        co_await (session.socket().async_wait(asio::ip::tcp::socket::wait_read, kTuple) || timer.async_wait(kTuple));
    }
    // The output is already in hand, so closing the channel runs under a short limit. The next run
    // on this session sets its own through set_left.
    session.set_timeout(std::chrono::milliseconds(250));
    outcome.output.stdout_text = exec_stream_text(streams[0], truncated[0]);
    outcome.output.stderr_text = exec_stream_text(streams[1], truncated[1]);
    outcome.output.truncated = truncated[0] || truncated[1];
    if (timed_out || read_failure) {
        outcome.kind = ExecOutcome::Kind::Interrupted;
        // No exit status was received, so -1 stands in for it.
        outcome.output.exit_code = -1;
        if (timed_out) {
            outcome.output.stderr_text += fmt::format(
                "\n[timed out after {} s \u2014 the command was started once and may still be running on the server; it "
                "was not run again]",
                timeout.count());
        } else {
            outcome.read_failed = true;
            outcome.output.stderr_text += fmt::format(
                "\n[{} after the command started \u2014 it may still be running on the server; it was not run again]",
                *read_failure);
        }
        co_return outcome;
    }
    {
        std::function<int()> close = [&] { return libssh2_channel_close(channel); };
        co_await session.call(close);
        std::function<int()> closed = [&] { return libssh2_channel_wait_closed(channel); };
        int rc = co_await session.call(closed);
        // The server sends the exit status before it closes the channel, so it is read after the
        // wait and before the free. If the wait fails, the code is -1 but the run still counts as
        // completed.
        outcome.output.exit_code = rc == 0 ? libssh2_channel_get_exit_status(channel) : -1;
        std::function<int()> free = [&] { return libssh2_channel_free(channel); };
        co_await session.call(free);
    }
    outcome.kind = ExecOutcome::Kind::Completed;
    co_return outcome;
}

void ssh_ai_exec_record(lib::App& app, const std::string& conn_id, const std::string& command,
                        const ExecOutput& output) {
    Json payload = Json::object();
    payload["connId"] = conn_id;
    payload["command"] = command;
    payload["stdout"] = output.stdout_text;
    payload["stderr"] = output.stderr_text;
    payload["exitCode"] = output.exit_code;
    app.emit("ssh-term-ai-exec", payload);
}

// An empty result means that nothing ran: no session matched, or the command did not start. The
// caller can then open a new session without running the command twice. A command that may have
// started throws instead.
asio::awaitable<std::optional<ExecOutput>> ssh_exec_cached(lib::App& app, std::string conn_id,
                                                           CredentialBinding binding, std::string command,
                                                           std::chrono::seconds timeout) {
    // Done before the lookup, so a session unused for an hour is not handed out.
    evict_idle_exec_session(conn_id, std::chrono::seconds(3'600));
    ExecHandle handle = find_bound_exec_session(conn_id, binding);
    if (!handle) co_return std::nullopt;
    ExecOutcome outcome;
    {
        // Held for the whole command and released at the end of the block, before the registry is
        // touched or the event is sent.
        AsyncLock::Guard guard = co_await handle->lock.lock();
        outcome = co_await ssh_exec_run(*handle->session, command, timeout);
    }
    using Kind = ExecOutcome::Kind;
    if (outcome.kind == Kind::NotStarted || outcome.kind == Kind::MaybeStarted || outcome.read_failed) {
        // Another call may have registered a newer session under this id while the command ran;
        // the comparison keeps that one from being removed in place of the failed one.
        if (find_exec_session(conn_id) == handle) remove_exec_session(conn_id);
    } else {
        // A command that timed out also counts as a use, and its session stays cached.
        record_exec_use(conn_id);
    }
    if (outcome.kind == Kind::NotStarted) co_return std::nullopt;
    if (outcome.kind == Kind::MaybeStarted) throw Error(outcome.failure);
    ssh_ai_exec_record(app, conn_id, command, outcome.output);
    co_return outcome.output;
}

asio::awaitable<ExecOutput> ssh_exec_collect(std::string conn_id, OpenedSsh opened, std::string command,
                                             std::chrono::seconds timeout) {
    ExecOutcome outcome = co_await ssh_exec_run(*opened.session, command, timeout);
    using Kind = ExecOutcome::Kind;
    if (outcome.kind == Kind::NotStarted || outcome.kind == Kind::MaybeStarted) throw Error(outcome.failure);
    // After a read failure the output is still returned, but the session is freed with the
    // parameter and not cached.
    if (!outcome.read_failed) {
        // Throws if the server's saved key was removed since the handshake, and the output is then
        // not returned. The use is recorded after it, which gives the idle rule a time to count
        // from.
        register_exec_session(opened.snapshot, std::move(opened.session), conn_id, opened.binding);
        record_exec_use(conn_id);
    }
    co_return outcome.output;
}

}  // namespace zolvet::ssh
