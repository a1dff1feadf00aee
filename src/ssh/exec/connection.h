// Opening an authenticated SSH session for a stored connection (an item of
// the account's own vault, or a team credential the caller resolved), and
// the process-wide registries of SSH sessions with the rule that guards
// them: a session is registered only if no saved host key of its server was
// removed since the connection began.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/async_lock.h"
#include "core/json.h"
#include "ssh/known_hosts/host_key.h"
#include "ssh/known_hosts/store.h"
#include "ssh/session/ssh_session.h"

namespace zolvet::lib {
class App;
}

namespace zolvet::ssh {

struct SshCredential {
    std::string host;
    std::string username;
    std::optional<std::string> password;
    std::optional<std::string> private_key;
    std::optional<std::string> passphrase;
    std::uint16_t port = 22;

    // Overwrites the secrets before they are freed.
    void wipe() noexcept;
};

// True for "team:" followed by anything (at least the five bytes).
bool is_team_reference(std::string_view conn_id);

// The credential of an opened vault item of type `item_type`. Throws Error
// "not an SFTP connection", "not an SSH-capable connection (protocol is
// FTP/FTPS)", "connection has no host" or "connection port is out of range".
SshCredential ssh_credential_from_item(std::string_view item_type, const Json& data);

// The generation of the server's key read right after the handshake.
using HostKeySnapshot = HostGeneration;

struct OpenedSsh {
    std::unique_ptr<SshSession> session;
    HostKeySnapshot snapshot;
};

// Reads the credential (unless `resolved` is given), connects, checks the
// host key in `mode` and authenticates, key before password. Throws Error
// with the failure's text. The vault read and the known-hosts store's load
// and save run on the blocking pool; the network waits and a question to
// the user hold no thread.
boost::asio::awaitable<OpenedSsh> open_ssh_for_connection(lib::App& app, std::string conn_id,
                                                          std::optional<SshCredential> resolved, CheckMode mode);

// Would-block, timed-out or interrupted, or a text holding "timeout".
bool is_timeout_error(const std::error_code& error);
// libssh2's return codes that mean "nothing yet": EAGAIN and its time-out.
bool is_timeout_rc(int rc);

// "HOST_KEY_REJECTED: the saved host key for <key> was removed while
// connecting; nothing was sent. Connect again to review the server's key."
std::string host_key_removed_text(std::string_view key);

// One cached, authenticated command session; one command at a time (the
// lock is held for the whole command, without a thread waiting on it).
struct ExecSession {
    std::unique_ptr<SshSession> session;
    AsyncLock lock;
};
using ExecHandle = std::shared_ptr<ExecSession>;

// Throws the rejection text when the snapshot's generation is no longer current.
void check_host_generation(const HostKeySnapshot& snapshot);
// Registers the session under `conn_id` (replacing an older one) unless the
// generation moved; throws the rejection text otherwise (the session is
// dropped with the failure).
ExecHandle register_exec_session(const HostKeySnapshot& snapshot, std::unique_ptr<SshSession> session,
                                 const std::string& conn_id);
// The cached session of `conn_id`, if any.
ExecHandle find_exec_session(const std::string& conn_id);
// Removes the cached session of `conn_id`; true when one was there.
bool remove_exec_session(const std::string& conn_id);
// Drops the cached sessions whose server is `key`; answers how many.
std::size_t drop_exec_sessions_for_host(const std::string& key);
// Forgets the cached session of `conn_id` when it was last used `idle` ago
// or longer.
void evict_idle_exec_session(const std::string& conn_id, std::chrono::steady_clock::duration idle);
// Notes a successful use of the cached session of `conn_id` now.
void record_exec_use(const std::string& conn_id);
// Drops every cached session (at exit).
void drop_all_exec_sessions();

}  // namespace zolvet::ssh
