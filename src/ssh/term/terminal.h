// Interactive SSH terminals: a shell on a PTY of the remote server, served
// by one coroutine per terminal on its own strand. libssh2 runs
// non-blocking; the coroutine waits for the session's socket (in the
// direction libssh2 names), a message on its queue or its next deadline, so
// an idle terminal holds no thread. Every other party talks to a terminal
// only through its queue.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ssh/exec/connection.h"
#include "ssh/exec/exec_run.h"
#include "ssh/session/ssh_session.h"

typedef struct _LIBSSH2_CHANNEL LIBSSH2_CHANNEL;

namespace zolvet::lib {
class App;
class CommandRegistry;
}  // namespace zolvet::lib

namespace zolvet::ssh {

inline constexpr std::size_t kAgentOutputLimit = 65'536;

// Registers the terminal and starts its reader; answers the terminal id.
// `agent_key` (a connection id) makes it an agent terminal.
// `binding` is what an agent terminal was opened with.
std::string spawn_ssh_worker_thread(lib::App& app, std::unique_ptr<SshSession> session, LIBSSH2_CHANNEL* channel,
                                    std::optional<std::string> agent_key, std::string host_key,
                                    CredentialBinding binding = {});

// The agent terminal of `opened`'s connection id, registered only while the
// server's host-key generation still equals the snapshot's (checked and
// started under the generation lock); otherwise throws the HOST_KEY_REJECTED
// text and the session is dropped.
std::string register_agent_terminal(lib::App& app, OpenedSsh opened, LIBSSH2_CHANNEL* channel,
                                    const std::string& conn_id);

// A team reference's credential fetched from the cloud service; nullopt for
// an item of the account's own vault.
boost::asio::awaitable<std::optional<SshCredential>> resolve_ssh_credential(lib::App& app, std::string conn_id);
// The credential a connect of `conn_id` would use now: the team's, or the
// vault item's (read_vault_ssh_credential and its failures).
boost::asio::awaitable<SshCredential> current_ssh_credential(lib::App& app, std::string conn_id);

// The answer to an agent command, given exactly once: its output and status,
// or a failure text.
using AgentResult = std::variant<ExecOutput, std::string>;
using AgentReply = std::function<void(AgentResult)>;

// The agent terminal of a connection id, if one runs and was opened with
// `binding`; one opened with another server or credential is closed.
std::optional<std::string> find_agent_terminal(const std::string& conn_id, const CredentialBinding& binding);

// Queues `command` on an agent terminal: written wrapped in marks that carry
// `marker` (32 lower-case hex digits), interrupted with Ctrl-C at `timeout`
// and answered with -1 two seconds later. Throws "terminal not found: " +
// id or "terminal closed"; `reply` is then never called.
void send_agent_command(const std::string& term_id, std::string command, std::string marker,
                        std::chrono::milliseconds timeout, AgentReply reply);

// The agent terminal's last output bytes (at most kAgentOutputLimit).
std::string agent_terminal_output(const std::string& term_id);

// Sends Close to the agent terminals of the server `key`; the user's own
// tabs keep running. Answers how many were closed.
std::size_t close_agent_terminals_for_host(const std::string& key);
// Sends Close to every agent terminal (a vault lock: each was opened with a
// secret of the vault); the user's own tabs keep running.
std::size_t close_all_agent_terminals();

// The idle limit after which a terminal ends (1 hour), and the clock it is
// measured with: both replaceable by tests.
using TermClock = std::function<std::chrono::steady_clock::time_point()>;
void set_ssh_term_clock(TermClock clock, std::chrono::milliseconds idle_limit);

// The commands ssh_term_open, _write, _resize, _close, _attach.
void register_ssh_term_commands(lib::CommandRegistry& commands);

// Closes every SSH terminal and waits (bounded) for their readers to end.
void on_ssh_term_exit(lib::App& app);

}  // namespace zolvet::ssh
