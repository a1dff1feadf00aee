/*
 * Carries out agent commands and file writes over SSH with libssh2, in coroutines that await each
 * network step. A command goes either to a terminal tab, whose answer comes back through a
 * one-shot slot, or to an exec that tries the cached session before opening a fresh connection. A
 * file write borrows or registers a cached session and holds its lock for the whole SFTP exchange.
 * Helpers signal failure by throwing Error, and the entry points turn it into the text side of
 * AgentExecResult.
 */
#include "mcp/agent_exec.h"

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "core/error.h"
#include "core/hex.h"
#include "core/log.h"
#include "core/uuid.h"
#include "lib/app.h"
#include "mcp/one_shot.h"
#include "ssh/exec/connection.h"
#include "ssh/exec/exec_run.h"
#include "ssh/session/ssh_session.h"
#include "ssh/term/terminal.h"

namespace zolvet::mcp {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLog = "app_lib::mcp";
constexpr std::string_view kTabClosed = "the terminal tab closed";
constexpr std::string_view kNoResult = "the terminal tab did not report a result";
// The agent terminal's shell: a plain interactive sh whose prompt starts
// with the OSC 133;A prompt mark (57 bytes). The prompt stays the shell's
// own, not exported: each run gives it its token, which must not reach the
// environment a command prints (`env`) or a nested shell's prompt.
constexpr std::string_view kAgentShellInit = "exec /bin/sh -i\nPS1=\"$(printf '\\033]133;A\\007')zolvet$ \"\n";
static_assert(kAgentShellInit.size() == 57);
constexpr unsigned kAgentColumns = 120;
constexpr unsigned kAgentRows = 30;
// Added to the command's own limit, so the terminal has time to report a time-out itself: a 30 s
// command is waited for up to 42 s.
constexpr auto kReplyGrace = std::chrono::seconds(12);
constexpr auto kIdleSessionLimit = std::chrono::seconds(3600);
constexpr std::chrono::milliseconds kSftpTimeout{15'000};
constexpr std::uint64_t kMaxBackgroundSeconds = 300;

// Only the prefix counts, so this needs no lookup and can run before any vault or network access.
bool refused_team(std::string_view connection_id) { return connection_id.starts_with("team:"); }

AgentExecOutput from_exec(ssh::ExecOutput output) {
    return AgentExecOutput{std::move(output.stdout_text), std::move(output.stderr_text), output.exit_code,
                           output.truncated};
}

// SHA-256 of the bytes as 64 lower-case hex digits.
// Opens the agent's own terminal tab on the connection: a PTY of 120 by 30
// running the prompt-marked shell. Answers its terminal id.
asio::awaitable<std::string> open_agent_terminal(lib::App& app, std::string connection_id,
                                                 ssh::SshCredential credential) {
    ssh::OpenedSsh opened =
        co_await ssh::open_ssh_for_connection(app, connection_id, std::move(credential), ssh::CheckMode::Agent);
    ssh::SshSession& session = *opened.session;
    LIBSSH2_SESSION* raw = session.raw();
    LIBSSH2_CHANNEL* channel = nullptr;
    // libssh2 signals a failed open with a null pointer and keeps the cause in the session, so the
    // step fetches that code. A would-block code thus stays distinct from a real failure.
    std::function<int()> open = [&] {
        channel = libssh2_channel_open_session(raw);
        return channel ? 0 : libssh2_session_last_errno(raw);
    };
    int rc = co_await session.call(open);
    // The session frees a channel it still holds when it is dropped.
    if (rc != 0 || !channel) throw Error("ssh channel open failed: " + ssh::session_error_text(raw, rc));
    std::function<int()> pty = [&] {
        return libssh2_channel_request_pty_ex(channel, "xterm-256color", 14, nullptr, 0, kAgentColumns, kAgentRows, 0, 0);
    };
    rc = co_await session.call(pty);
    if (rc != 0) throw Error("pty request failed: " + ssh::session_error_text(raw, rc));
    std::function<int()> shell = [&] { return libssh2_channel_shell(channel); };
    rc = co_await session.call(shell);
    if (rc != 0) throw Error("shell start failed: " + ssh::session_error_text(raw, rc));
    std::size_t written = 0;
    // A channel write may take only part of the bytes. The offset lives outside the closure, so a
    // repeated call carries on where the last one stopped: if 20 of the 57 bytes went out, it
    // returns EAGAIN and the next call sends from byte 20.
    std::function<int()> write = [&] {
        ssize_t n = libssh2_channel_write(channel, kAgentShellInit.data() + written, kAgentShellInit.size() - written);
        if (n < 0) return static_cast<int>(n);
        written += static_cast<std::size_t>(n);
        return written < kAgentShellInit.size() ? LIBSSH2_ERROR_EAGAIN : 0;
    };
    rc = co_await session.call(write);
    if (rc != 0) throw Error("shell init failed: " + ssh::session_error_text(raw, rc));
    // Up to here a thrown error drops `opened` and the channel with it; from here on the
    // registered terminal has the session.
    co_return ssh::register_agent_terminal(app, std::move(opened), channel, connection_id);
}

// The reply slot of one queued command. When the terminal drops the reply
// without calling it, the waiter hears so at once instead of at its limit.
// (Closing the channel would also discard a reply still waiting in it, so
// only a slot that never got one is dropped.)
struct ReplySlot {
    std::shared_ptr<OneShot<ssh::AgentResult>> slot;
    std::atomic<bool> replied{false};
    ReplySlot() = default;
    ReplySlot(const ReplySlot&) = delete;
    ReplySlot& operator=(const ReplySlot&) = delete;
    void deliver(ssh::AgentResult result) {
        // Set before the hand-over, so the destructor never drops a slot that has been given a
        // result.
        replied.store(true);
        slot->deliver(std::move(result));
    }
    ~ReplySlot() {
        if (slot && !replied.load()) slot->drop();
    }
};

// Queues the command on the terminal; false when the terminal is gone.
bool queue_agent_command(const std::string& term_id, const std::string& command, const std::string& run_id,
                         std::chrono::milliseconds timeout, const std::shared_ptr<OneShot<ssh::AgentResult>>& slot) {
    // The callback holds this guard by shared pointer, because std::function needs a copyable
    // target while ReplySlot cannot be copied. The drop happens when the last copy of the callback
    // goes away.
    auto guard = std::make_shared<ReplySlot>();
    guard->slot = slot;
    try {
        ssh::send_agent_command(term_id, command, run_id, timeout,
                                [guard](ssh::AgentResult result) { guard->deliver(std::move(result)); });
    } catch (const Error&) {
        return false;  // "terminal not found" or "terminal closed"
    }
    return true;
}

asio::awaitable<AgentExecResult> run_in_tab(lib::App& app, std::string connection_id, std::string command,
                                            std::chrono::nanoseconds timeout) {
    auto slot = std::make_shared<OneShot<ssh::AgentResult>>(co_await asio::this_coro::executor);
    // A fresh id for each run, with the hyphens removed: the 36 characters of a UUID become 32 hex
    // digits.
    const std::string run_id = [] {
        std::string id = new_uuid_v4();
        std::erase(id, '-');
        return id;
    }();
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);

    // The connection as it stands now: a tab opened with another server or
    // credential is closed, and the command goes to a new one.
    ssh::SshCredential credential;
    try {
        credential = co_await ssh::read_vault_ssh_credential(app, connection_id);
    } catch (const Error& e) {
        co_return e.text();
    }
    std::optional<std::string> term_id = ssh::find_agent_terminal(connection_id, ssh::credential_binding(credential));
    // False both when no matching tab exists and when the found one refuses the command, so the
    // two cases share the path that opens a new tab.
    bool queued = term_id && queue_agent_command(*term_id, command, run_id, limit, slot);
    if (!queued) {
        // None yet, or the user closed it: a new tab for this connection.
        try {
            // The credential may be moved away here because its binding was already read for the
            // lookup above.
            term_id = co_await open_agent_terminal(app, connection_id, std::move(credential));
        } catch (const Error& e) {
            co_return e.text();
        }
        // A tab that has only just been opened and is already gone is not replaced again; the
        // caller gets the failure text.
        if (!queue_agent_command(*term_id, command, run_id, limit, slot)) co_return std::string(kTabClosed);
    }
    Json session = Json::object();
    session["connId"] = connection_id;
    session["termId"] = *term_id;
    // Sent once the command is queued but before the wait, so listeners learn which tab is in use
    // while the command may still be running.
    app.emit("mcp:terminal_ai_session", session);

    // Empty when no answer came within the limit plus the grace; a result that did come may still
    // be a failure text, which is sorted out next.
    std::optional<ssh::AgentResult> reply = co_await slot->wait_for(limit + kReplyGrace);
    if (!reply) co_return std::string(kNoResult);
    if (auto* failure = std::get_if<std::string>(&*reply)) co_return std::move(*failure);
    co_return from_exec(std::move(std::get<ssh::ExecOutput>(*reply)));
}

asio::awaitable<AgentExecResult> run_in_background(lib::App& app, std::string connection_id, std::string command,
                                                   std::chrono::nanoseconds timeout) {
    // Whole seconds only, rounded down, then brought into 1 to 300: 400 ms becomes 0 and is raised
    // to 1, 90 s stays 90, and 900 s is cut to 300.
    const std::uint64_t given = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
    const std::chrono::seconds effective(given == 0 ? 1 : std::min(given, kMaxBackgroundSeconds));
    try {
        ssh::SshCredential credential = co_await ssh::read_vault_ssh_credential(app, connection_id);
        // An empty optional means the cached route gave no output, and only then is a new
        // connection opened. The credential is still whole at this point, since only its binding
        // was passed.
        if (std::optional<ssh::ExecOutput> cached = co_await ssh::ssh_exec_cached(
                app, connection_id, ssh::credential_binding(credential), command, effective)) {
            co_return from_exec(std::move(*cached));
        }
        ssh::OpenedSsh opened =
            co_await ssh::open_ssh_for_connection(app, connection_id, std::move(credential), ssh::CheckMode::Agent);
        ssh::check_host_generation(opened.snapshot);
        ssh::ExecOutput output = co_await ssh::ssh_exec_collect(connection_id, std::move(opened), command, effective);
        ssh::ssh_ai_exec_record(app, connection_id, command, output);
        co_return from_exec(std::move(output));
    } catch (const Error& e) {
        co_return e.text();
    }
}

// Lives in the caller's frame, so that after sftp_write throws, release_sftp can see what was left
// open. A null member means there is nothing to close.
struct SftpParts {
    LIBSSH2_SFTP* sftp = nullptr;
    LIBSSH2_SFTP_HANDLE* file = nullptr;
};

// The write itself, on the locked session; throws the step's failure text.
asio::awaitable<void> sftp_write(ssh::SshSession& session, const std::string& path, const std::string& content,
                                 std::optional<std::uint32_t> mode, SftpParts& parts) {
    LIBSSH2_SESSION* raw = session.raw();
    session.set_timeout(kSftpTimeout);
    std::function<int()> start = [&] {
        parts.sftp = libssh2_sftp_init(raw);
        return parts.sftp ? 0 : libssh2_session_last_errno(raw);
    };
    int rc = co_await session.call(start);
    if (rc != 0 || !parts.sftp) throw Error("sftp open failed: " + ssh::session_error_text(raw, rc));
    std::function<int()> open = [&] {
        // An existing file is emptied by the open and rewritten in place; 0644 is the mode
        // requested for a file that has to be created.
        parts.file = libssh2_sftp_open_ex(parts.sftp, path.data(), static_cast<unsigned>(path.size()),
                                          LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC, 0644,
                                          LIBSSH2_SFTP_OPENFILE);
        return parts.file ? 0 : libssh2_session_last_errno(raw);
    };
    rc = co_await session.call(open);
    if (rc != 0 || !parts.file) {
        throw Error(fmt::format("create {} failed: {}", path, ssh::sftp_error_text(raw, parts.sftp, rc)));
    }
    if (mode) {
        LIBSSH2_SFTP_ATTRIBUTES attributes{};
        // Names the permissions as the one valid field, so the zeroed size, owner and times are
        // not applied to the file.
        attributes.flags = LIBSSH2_SFTP_ATTR_PERMISSIONS;
        attributes.permissions = *mode;
        // Goes through the open handle and comes before the first content byte, so the content is
        // written under the requested mode. With 384 (0600), for example, the bytes do not first
        // arrive under 0644.
        std::function<int()> chmod = [&] { return libssh2_sftp_fsetstat(parts.file, &attributes); };
        rc = co_await session.call(chmod);
        if (rc != 0) throw Error(fmt::format("chmod {} failed: {}", path, ssh::sftp_error_text(raw, parts.sftp, rc)));
    }
    std::size_t written = 0;
    // Loops over partial writes and leaves on any negative code, would-block included, with
    // `written` unchanged, so a repeated call passes the same pointer and length as libssh2
    // expects. If 30,000 of 70,000 bytes are accepted, the next write starts at offset 30,000 with
    // 40,000 left. Empty content skips the loop and leaves an empty file.
    std::function<int()> write = [&] {
        while (written < content.size()) {
            ssize_t n = libssh2_sftp_write(parts.file, content.data() + written, content.size() - written);
            if (n < 0) return static_cast<int>(n);
            written += static_cast<std::size_t>(n);
        }
        return 0;
    };
    rc = co_await session.call(write);
    if (rc != 0) throw Error(fmt::format("write {} failed: {}", path, ssh::sftp_error_text(raw, parts.sftp, rc)));
    std::function<int()> close = [&] { return libssh2_sftp_close_handle(parts.file); };
    rc = co_await session.call(close);
    // Cleared before the result is checked: if the close failed, release_sftp must not close the
    // same handle a second time.
    parts.file = nullptr;
    if (rc != 0) throw Error(fmt::format("write {} failed: {}", path, ssh::sftp_error_text(raw, parts.sftp, rc)));
    std::function<int()> shutdown = [&] { return libssh2_sftp_shutdown(parts.sftp); };
    // The result is ignored because the file has already been closed successfully.
    co_await session.call(shutdown);
    parts.sftp = nullptr;
}

// After a failed step: closes what the write had opened, bounded by the
// session's time-out; the session is dropped afterwards anyway.
asio::awaitable<void> release_sftp(ssh::SshSession& session, SftpParts& parts) {
    // The file handle goes first, since it belongs to the SFTP channel that the second step shuts
    // down. Both results are ignored, as the original failure is the one reported.
    if (parts.file) {
        std::function<int()> close = [&] { return libssh2_sftp_close_handle(parts.file); };
        co_await session.call(close);
        parts.file = nullptr;
    }
    if (parts.sftp) {
        std::function<int()> shutdown = [&] { return libssh2_sftp_shutdown(parts.sftp); };
        co_await session.call(shutdown);
        parts.sftp = nullptr;
    }
}

}  // namespace

asio::awaitable<AgentExecResult> RemoteCommandRunner::run_command(std::string connection_id, std::string command,
                                                                  std::chrono::nanoseconds timeout, RunMode mode) {
    if (refused_team(connection_id)) co_return std::string(kTeamRefused);
    if (mode == RunMode::VisibleTab) co_return co_await run_in_tab(*app_, std::move(connection_id), std::move(command), timeout);
    co_return co_await run_in_background(*app_, std::move(connection_id), std::move(command), timeout);
}

asio::awaitable<AgentExecResult> RemoteCommandRunner::put_file(std::string connection_id, std::string path,
                                                               std::string content, std::optional<std::uint32_t> mode) {
    if (refused_team(connection_id)) co_return std::string(kTeamRefused);
    // Exactly 262,144 bytes still pass; one more is refused before the vault or the network is
    // touched.
    if (content.size() > kMaxAgentFileBytes) {
        co_return fmt::format("file is {} bytes; the limit for one MCP write is {}", content.size(), kMaxAgentFileBytes);
    }
    // Taken from the content in memory, so the digest reported later describes what was sent, not
    // a read-back of the remote file.
    const std::string digest = sha256_hex(content);
    ssh::ExecHandle handle;
    try {
        // Runs before the lookup, so a session idle past the limit is not picked up for this
        // write.
        ssh::evict_idle_exec_session(connection_id, kIdleSessionLimit);
        ssh::SshCredential credential = co_await ssh::read_vault_ssh_credential(*app_, connection_id);
        handle = ssh::find_bound_exec_session(connection_id, ssh::credential_binding(credential));
        if (!handle) {
            ssh::OpenedSsh opened =
                co_await ssh::open_ssh_for_connection(*app_, connection_id, std::move(credential), ssh::CheckMode::Agent);
            // Registered rather than kept local, so later calls for this connection can find and
            // reuse the session.
            handle = ssh::register_exec_session(opened.snapshot, std::move(opened.session), connection_id,
                                                opened.binding);
        }
    } catch (const Error& e) {
        co_return e.text();
    }

    // Holds the error text because C++ forbids co_await inside a catch handler; the clean-up has
    // to be awaited after the handler has ended.
    std::optional<std::string> failure;
    {
        // Held across the write and its clean-up, because a libssh2 session must not be used by
        // two operations at once.
        AsyncLock::Guard guard = co_await handle->lock.lock();
        SftpParts parts;
        try {
            co_await sftp_write(*handle->session, path, content, mode, parts);
        } catch (const Error& e) {
            failure = e.text();
        }
        if (failure) co_await release_sftp(*handle->session, parts);
    }
    // The handle is compared before removal because other work may have replaced the cached
    // session during the awaits, and a newer one must stay.
    if (failure) {
        // The session may be unusable now: the next command opens a new one.
        if (ssh::find_exec_session(connection_id) == handle) ssh::remove_exec_session(connection_id);
        co_return std::move(*failure);
    }
    ssh::record_exec_use(connection_id);
    // The record keeps the size and digest, not the file's content.
    ssh::ExecOutput record{fmt::format("{} bytes written, sha256 {}", content.size(), digest), "", 0};
    ssh::ssh_ai_exec_record(*app_, connection_id, "sftp put " + path, record);
    co_return AgentExecOutput{fmt::format("wrote {} bytes to {}\nsha256 {}", content.size(), path, digest), "", 0, false};
}

}  // namespace zolvet::mcp
