// Opening an authenticated SSH session for a stored connection (an item of
// the account's own vault, or a team credential the caller resolved), and
// the process-wide registries of SSH sessions with the rule that guards
// them: a session is registered only if no saved host key of its server was
// removed since the connection began.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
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

    SshCredential() = default;
    SshCredential(const SshCredential&) = default;
    SshCredential(SshCredential&&) = default;
    SshCredential& operator=(const SshCredential&) = default;
    SshCredential& operator=(SshCredential&&) = default;
    ~SshCredential() { wipe(); }

    // Overwrites the secrets before they are freed.
    void wipe() noexcept;
};

// What a session was opened with: its server (host and port) and its
// credential (user name, password, key, passphrase), as a keyed digest that
// holds no secret (HMAC-SHA-256 under a key made at random for the process).
// A cached session or an agent terminal serves a connection id only while
// the connection's item still gives the same binding.
using CredentialBinding = std::array<unsigned char, 32>;
CredentialBinding credential_binding(const SshCredential& credential);
bool same_binding(const CredentialBinding& a, const CredentialBinding& b);

// The credential of the account's own vault item `conn_id`, read on the
// blocking pool: "vault_locked" while the vault is locked, the item read's
// own failure texts otherwise.
boost::asio::awaitable<SshCredential> read_vault_ssh_credential(lib::App& app, std::string conn_id);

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
    CredentialBinding binding{};  // of the credential the session was opened with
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
    CredentialBinding binding{};  // what it was opened with
};
using ExecHandle = std::shared_ptr<ExecSession>;

// Throws the rejection text when the snapshot's generation is no longer current.
void check_host_generation(const HostKeySnapshot& snapshot);
// Registers the session under `conn_id` (replacing an older one) unless the
// generation moved; throws the rejection text otherwise (the session is
// dropped with the failure).
ExecHandle register_exec_session(const HostKeySnapshot& snapshot, std::unique_ptr<SshSession> session,
                                 const std::string& conn_id, const CredentialBinding& binding);
// The cached session of `conn_id`, if any.
ExecHandle find_exec_session(const std::string& conn_id);
// The cached session of `conn_id` when it was opened with `binding`. One
// opened with another server or credential (the item was edited, or
// replaced under its id) is dropped, and none is answered.
ExecHandle find_bound_exec_session(const std::string& conn_id, const CredentialBinding& binding);
// Removes the cached session of `conn_id`; true when one was there.
bool remove_exec_session(const std::string& conn_id);
// Drops the cached sessions whose server is `key`; answers how many.
std::size_t drop_exec_sessions_for_host(const std::string& key);
// Forgets the cached session of `conn_id` when it was last used `idle` ago
// or longer.
void evict_idle_exec_session(const std::string& conn_id, std::chrono::steady_clock::duration idle);
// Notes a successful use of the cached session of `conn_id` now.
void record_exec_use(const std::string& conn_id);
// Drops every cached session (at exit, and at a vault lock: each was opened
// with a secret of the vault).
void drop_all_exec_sessions();

}  // namespace zolvet::ssh
