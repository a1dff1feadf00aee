/*
 * Opens remote file sessions, registers them by connection id and ends them. open_ftp_session
 * drops the id's old session, connects over SFTP or through connect_ftp, and inserts the result
 * into FtpSessions; commands later fetch it with get_ftp_session and queue on its asynchronous
 * lock. Two smaller globals stand beside the registry: the host key of each SFTP id, for closing
 * all sessions to one host, and the hook that gives up chunked uploads. The mutexes here are
 * released before any co_await, since a coroutine may resume on another thread.
 */
#include "ftp/sessions.h"

#include <mutex>

#include <fmt/format.h>

#include "core/error.h"
#include "core/log.h"
#include "ftp/health/health.h"
#include "lib/app.h"
#include "ssh/known_hosts/store.h"

namespace zolvet::ftp {

namespace asio = boost::asio;

namespace {

std::mutex g_sftp_hosts_mu;  // guards g_sftp_hosts
std::unordered_map<std::string, std::string> g_sftp_hosts;

asio::awaitable<SessionHandle> connect_ftp(lib::App& app, const FtpConnectionConfig& config) {
    auto session = std::make_shared<FtpSession>();
    std::string where = fmt::format("{}:{}", config.host, config.port);
    std::string greeting_prefix = fmt::format("ftp connect to {} failed: ", where);
    try {
        asio::any_io_executor io = app.runtime().io().get_executor();
        session->ftp = co_await FtpControl::open(io, config.host, config.port);
    } catch (const FtpError& e) {
        throw Error(greeting_prefix + e.what());
    }
    FtpControl& control = *session->ftp;
    // Comes before the login, so that with "ftps" the user name and password travel inside TLS.
    if (config.protocol == "ftps") {
        try {
            co_await control.upgrade_tls(config.host);
        } catch (const FtpError& e) {
            throw Error(fmt::format("ftps tls upgrade failed: {}", e.what()));
        }
    }
    std::string user = config.username;
    // A missing password is passed to the login as an empty string.
    std::string password = config.password ? std::string(config.password->data(), config.password->size()) : std::string();
    try {
        co_await control.login(user, password);
    } catch (const FtpError& e) {
        std::fill(password.begin(), password.end(), '\0');
        throw Error(fmt::format("ftp login failed: {}", e.what()));
    }
    std::fill(password.begin(), password.end(), '\0');
    try {
        // FTP starts in ASCII type, in which line endings may be converted and binary files
        // damaged. A refusal is only logged, and the connection goes on.
        co_await control.command("TYPE I");
    } catch (const FtpError& e) {
        log::warn("ftp", "ftp: could not switch to binary mode: {}", e.what());
    }
    try {
        session->home = co_await control.pwd();
    } catch (const FtpError&) {
        // Without an answer to PWD the root serves as the starting folder, so the connect still
        // succeeds.
        session->home = "/";
    }
    co_return session;
}

}  // namespace

FtpSessions& FtpSessions::instance() {
    static FtpSessions sessions;
    return sessions;
}

// The returned handle is a copy that shares ownership, so the session outlives its removal from
// the map for as long as a command still uses it.
std::optional<SessionHandle> FtpSessions::find(std::string_view conn_id) const {
    Shard& shard = shard_for(conn_id);
    std::shared_lock lock(shard.mu);
    auto it = shard.map.find(conn_id);
    if (it == shard.map.end()) return std::nullopt;
    return it->second;
}

std::optional<SessionHandle> FtpSessions::insert(const std::string& conn_id, SessionHandle session) {
    Shard& shard = shard_for(conn_id);
    std::unique_lock lock(shard.mu);
    auto [it, inserted] = shard.map.try_emplace(conn_id, session);
    if (inserted) return std::nullopt;
    // Old and new handle are swapped in one step under the lock, so a concurrent find gets one or
    // the other, never a gap.
    return std::exchange(it->second, std::move(session));
}

std::optional<SessionHandle> FtpSessions::remove(std::string_view conn_id) {
    Shard& shard = shard_for(conn_id);
    std::unique_lock lock(shard.mu);
    auto it = shard.map.find(conn_id);
    if (it == shard.map.end()) return std::nullopt;
    // Moved out before the erase, so a last handle is destroyed by the caller and not while the
    // shard is locked.
    SessionHandle out = std::move(it->second);
    shard.map.erase(it);
    return out;
}

// Compares the handles, not just the id. When session A is lost after a reconnect has put B under
// the same id, A's late removal finds B, returns false and leaves it alone.
bool FtpSessions::remove_if_same(std::string_view conn_id, const SessionHandle& session) {
    Shard& shard = shard_for(conn_id);
    std::unique_lock lock(shard.mu);
    auto it = shard.map.find(conn_id);
    if (it == shard.map.end() || it->second != session) return false;
    shard.map.erase(it);
    return true;
}

std::vector<std::pair<std::string, SessionHandle>> FtpSessions::snapshot() const {
    std::vector<std::pair<std::string, SessionHandle>> out;
    // The shards are locked one after another, so the result is not a single moment: a session
    // added or removed meanwhile may or may not appear.
    for (Shard& shard : shards_) {
        std::shared_lock lock(shard.mu);
        for (const auto& [id, handle] : shard.map) out.emplace_back(id, handle);
    }
    return out;
}

SessionHandle get_ftp_session(std::string_view conn_id) {
    std::optional<SessionHandle> found = FtpSessions::instance().find(conn_id);
    // An SFTP session whose server process has ended can never answer
    // again: it goes as a lost connection does, and the user connects anew.
    if (found && (*found)->sftp && (*found)->sftp->ended()) {
        drop_ended_sftp_session(conn_id, *found);
        found.reset();
    }
    if (!found) throw Error(fmt::format("not connected: {}", conn_id));
    return std::move(*found);
}

asio::awaitable<AsyncLock::Guard> lock_ftp_session(const SessionHandle& session) {
    AsyncLock::Guard guard = co_await session->lock.lock();
    // Checked after the wait, because the holder that was waited for may be the one that poisoned
    // the session.
    if (session->poisoned) {
        guard.release();
        throw Error("ftp session poisoned");
    }
    co_return guard;
}

asio::awaitable<void> close_ftp_session(SessionHandle session) {
    // Tries the lock instead of waiting, so closing isn't held up by a long transfer and no QUIT
    // lands among another operation's commands.
    AsyncLock::Guard guard = session->lock.try_lock();
    if (!guard.owns_lock() || session->poisoned) co_return;
    if (session->ftp) co_await session->ftp->quit();
    if (session->sftp) co_await session->sftp->ssh().disconnect();
}

void set_sftp_session_host(const std::string& conn_id, std::string key) {
    std::lock_guard<std::mutex> lock(g_sftp_hosts_mu);
    g_sftp_hosts[conn_id] = std::move(key);
}

void remove_sftp_session_host(std::string_view conn_id) {
    std::lock_guard<std::mutex> lock(g_sftp_hosts_mu);
    g_sftp_hosts.erase(std::string(conn_id));
}

namespace {
std::mutex g_abort_hook_mu;  // guards g_abort_hook
AbortChunkedUploads g_abort_hook;
}  // namespace

void set_abort_chunked_uploads_hook(AbortChunkedUploads hook) {
    std::lock_guard<std::mutex> lock(g_abort_hook_mu);
    g_abort_hook = std::move(hook);
}

void abort_chunked_uploads(std::optional<std::string_view> conn_id) {
    AbortChunkedUploads hook;
    {
        std::lock_guard<std::mutex> lock(g_abort_hook_mu);
        // Copied under the lock and called after it, so the hook may take its own locks or replace
        // itself without a deadlock.
        hook = g_abort_hook;
    }
    if (hook) hook(conn_id, nullptr);
}

void abort_chunked_uploads_on(const FtpSession& session) {
    AbortChunkedUploads hook;
    {
        std::lock_guard<std::mutex> lock(g_abort_hook_mu);
        hook = g_abort_hook;
    }
    // The id is left open because it may already belong to the new session; the session pointer
    // alone picks the uploads.
    if (hook) hook(std::nullopt, &session);
}

// Works in two steps: the matching ids are taken out of the map under its lock, then closed one by
// one, as closing waits on the network. Taking them out first keeps a second call for the same key
// from handling them again.
asio::awaitable<std::size_t> close_ftp_sessions_for_host(std::string key) {
    std::vector<std::string> ids;
    {
        std::lock_guard<std::mutex> lock(g_sftp_hosts_mu);
        for (auto it = g_sftp_hosts.begin(); it != g_sftp_hosts.end();) {
            if (it->second == key) {
                ids.push_back(it->first);
                it = g_sftp_hosts.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::size_t closed = 0;
    for (const std::string& id : ids) {
        abort_chunked_uploads(id);
        // An id whose session has already gone is not counted: three ids with one gone give 2.
        if (std::optional<SessionHandle> removed = FtpSessions::instance().remove(id)) {
            ++closed;
            co_await close_ftp_session(std::move(*removed));
        }
    }
    co_return closed;
}

asio::awaitable<std::string> open_ftp_session(lib::App& app, std::string conn_id, FtpConnectionConfig config) {
    // Checked before anything is dropped, so an unknown protocol leaves the id's present session
    // untouched.
    if (!is_known_protocol(config.protocol)) throw Error(fmt::format("unknown protocol: {}", config.protocol));
    try {
        // The old session goes first, so a failed reconnect leaves none; its
        // open uploads end with it, before the id can name another server.
        abort_chunked_uploads(conn_id);
        if (std::optional<SessionHandle> old = FtpSessions::instance().remove(conn_id)) {
            co_await close_ftp_session(std::move(*old));
        }
        // Taken before connecting, so that a key removed at any time during the handshake shows as
        // a changed generation at the insert.
        ssh::HostGeneration generation = ssh::current_host_generation(config.host, config.port);
        if (config.protocol == "sftp") {
            auto session = std::make_shared<FtpSession>();
            session->sftp = co_await SftpConnection::open(app, config, session->home);
            std::string home = session->home;
            // A saved key removed while this connect ran: the session must
            // not be kept, and the check and insert are one step under the
            // generation map's lock.
            std::optional<SessionHandle> replaced;
            // The host entry and the session appear together, so a later
            // close_ftp_sessions_for_host finds both. The callback takes g_sftp_hosts_mu and a
            // shard lock inside the generation lock, so code holding either of them must not call
            // into the generation map.
            bool kept = ssh::with_generation_unchanged(generation, [&] {
                set_sftp_session_host(conn_id, generation.key);
                replaced = FtpSessions::instance().insert(conn_id, session);
            });
            if (replaced) abort_chunked_uploads_on(**replaced);
            if (!kept) {
                co_await close_ftp_session(session);
                throw Error(fmt::format(
                    "HOST_KEY_REJECTED: the saved host key for {} was removed while connecting; nothing was sent. "
                    "Connect again to review the server's key.",
                    generation.key));
            }
            watch_ftp_sessions(app);
            co_return home;
        }
        SessionHandle session = co_await connect_ftp(app, config);
        // Copied now because the handle is moved into the registry below.
        std::string home = session->home;
        // A control connection the server closes is a lost session at once,
        // whichever command finds it: dropped, reported with the server's
        // words, and the next command answers "not connected".
        std::weak_ptr<FtpSession> weak = session;
        lib::App* owner = &app;
        session->ftp->on_lost([owner, conn_id, weak](const std::string& reason) {
            SessionHandle lost = weak.lock();
            if (lost && drop_lost_session(conn_id, lost)) ftp_report_connection_lost(*owner, conn_id, reason);
        });
        // The id may have been an SFTP session before. A leftover host entry would let
        // close_ftp_sessions_for_host close this FTP session by mistake.
        remove_sftp_session_host(conn_id);
        // A session another connect of this id registered meanwhile is
        // released without a QUIT, and the uploads begun on it end.
        if (std::optional<SessionHandle> replaced = FtpSessions::instance().insert(conn_id, std::move(session))) {
            abort_chunked_uploads_on(**replaced);
        }
        watch_ftp_sessions(app);
        co_return home;
    } catch (const Error&) {
        throw;
    } catch (const std::exception& e) {
        throw Error(task_failed("connect", e));
    }
}

}  // namespace zolvet::ftp
