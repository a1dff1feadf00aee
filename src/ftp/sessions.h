// The open remote file sessions, keyed by the interface's connection id.
// A session's operations are serialised by its asynchronous lock, held
// across their network waits; the registry's shard locks are held only for
// a map change or a handle copy. Coroutines call everything here.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/async_lock.h"
#include "core/error.h"
#include "ftp/client/control.h"
#include "ftp/connection_config.h"
#include "ftp/sftp_connection.h"

namespace zolvet::lib {
class App;
}

namespace zolvet::ftp {

struct FtpSession {
    AsyncLock lock;
    // Set when an operation ended by a fault rather than a user's error;
    // the connection's state is then unknown.
    std::atomic<bool> poisoned{false};
    std::string home;
    // Exactly one is set: the FTP control connection (plain or TLS), or the
    // SSH session with its SFTP channel.
    std::unique_ptr<FtpControl> ftp;
    std::unique_ptr<SftpConnection> sftp;
};
using SessionHandle = std::shared_ptr<FtpSession>;

// The process-wide registry.
class FtpSessions {
public:
    static FtpSessions& instance();

    std::optional<SessionHandle> find(std::string_view conn_id) const;
    // The session the id mapped to before, if any.
    std::optional<SessionHandle> insert(const std::string& conn_id, SessionHandle session);
    std::optional<SessionHandle> remove(std::string_view conn_id);
    // Removes the id only while it still maps to `session`.
    bool remove_if_same(std::string_view conn_id, const SessionHandle& session);
    std::vector<std::pair<std::string, SessionHandle>> snapshot() const;

private:
    FtpSessions() = default;
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    struct Shard {
        mutable std::shared_mutex mu;  // guards map
        std::unordered_map<std::string, SessionHandle, Hash, std::equal_to<>> map;
    };
    static constexpr std::size_t kShardCount = 16;
    Shard& shard_for(std::string_view conn_id) const { return shards_[Hash{}(conn_id) % kShardCount]; }
    mutable std::array<Shard, kShardCount> shards_;
};

// Throws "not connected: <connId>".
SessionHandle get_ftp_session(std::string_view conn_id);

// Waits for the session's lock; throws "ftp session poisoned" (after
// releasing it) when an earlier holder failed by a fault.
boost::asio::awaitable<AsyncLock::Guard> lock_ftp_session(const SessionHandle& session);

// Runs `body` holding the session's lock. A zolvet::Error or FtpError
// leaving it is a user's failure; any other exception poisons the session.
// `body` is a named callable of the caller (a temporary handed to a
// coroutine is destroyed twice by GCC 12).
template <class F>
auto with_ftp_session(SessionHandle session, F& body) -> decltype(body(*session)) {
    AsyncLock::Guard guard = co_await lock_ftp_session(session);
    try {
        co_return co_await body(*session);
    } catch (const Error&) {
        throw;
    } catch (const FtpError&) {
        throw;
    } catch (const SftpError&) {
        throw;
    } catch (...) {
        session->poisoned = true;
        throw;
    }
}

// Sends QUIT when the session is idle; a busy or poisoned session is only
// dropped (its connection closes with the last handle).
boost::asio::awaitable<void> close_ftp_session(SessionHandle session);

// The connect-and-register step of ftp_connect and ftp_connect_vault;
// answers `home`.
boost::asio::awaitable<std::string> open_ftp_session(lib::App& app, std::string conn_id, FtpConnectionConfig config);

// Closes every SFTP session opened to `host_port_key`; answers how many.
boost::asio::awaitable<std::size_t> close_ftp_sessions_for_host(std::string key);

// Gives up the pending chunked uploads of one connection (nullopt: of every
// connection) through the hook the transfers install; nothing without one.
void abort_chunked_uploads(std::optional<std::string_view> conn_id);
// Gives up only those begun on `session`: a session another connect of its
// id replaced, whose uploads must not go on to the new server.
void abort_chunked_uploads_on(const FtpSession& session);
// Selects by id (nullopt: every id), and when `session` is set, by the
// session the upload began on as well.
using AbortChunkedUploads = std::function<void(std::optional<std::string_view> conn_id, const FtpSession* session)>;
void set_abort_chunked_uploads_hook(AbortChunkedUploads hook);

// Maps ids of SFTP sessions to the host-and-port key they were opened to.
void set_sftp_session_host(const std::string& conn_id, std::string key);
void remove_sftp_session_host(std::string_view conn_id);

}  // namespace zolvet::ftp
