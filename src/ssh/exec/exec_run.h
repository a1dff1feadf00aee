// One command on its own exec channel of an SSH session (no PTY), with its
// output, error output and exit status; and the cached sessions that let a
// second command to the same server skip the connect and the login.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.h"
#include "ssh/exec/connection.h"

namespace zolvet::lib {
class App;
}

namespace zolvet::ssh {

inline constexpr std::size_t kExecStreamLimit = 262'144;

struct ExecOutput {
    std::string stdout_text;
    std::string stderr_text;
    std::int32_t exit_code = -1;
    // Bytes were left out of a stream (its text ends with the note of the
    // cut). A flag: the same note in what the command printed is no cut.
    bool truncated = false;
};
Json exec_output_json(const ExecOutput& output);
// Adds one read of a stream to what was kept of it, up to kExecStreamLimit
// bytes; false when some of the bytes did not fit.
bool append_exec_bytes(std::string& stream, std::string_view bytes);
// A stream's kept bytes as UTF-8 text (invalid sequences as U+FFFD), with
// the note of the cut when bytes were left out.
std::string exec_stream_text(const std::string& bytes, bool truncated);

struct ExecOutcome {
    enum class Kind { Completed, Interrupted, NotStarted, MaybeStarted };
    Kind kind = Kind::NotStarted;
    ExecOutput output;
    bool read_failed = false;  // Interrupted by a failed read, not the deadline
    std::string failure;       // NotStarted, MaybeStarted
};

// Runs `command` once; never throws for the command's own failures.
boost::asio::awaitable<ExecOutcome> ssh_exec_run(SshSession& session, std::string command,
                                                 std::chrono::seconds timeout);

// On the cached session of `conn_id` opened with `binding` (the credential
// the connection gives now): the output, or nullopt when there is no usable
// session (the caller opens one). Throws a MaybeStarted text.
boost::asio::awaitable<std::optional<ExecOutput>> ssh_exec_cached(lib::App& app, std::string conn_id,
                                                                  CredentialBinding binding, std::string command,
                                                                  std::chrono::seconds timeout);

// On a new session, which is cached when the command completed or timed out.
boost::asio::awaitable<ExecOutput> ssh_exec_collect(std::string conn_id, OpenedSsh opened, std::string command,
                                                    std::chrono::seconds timeout);

// Emits "ssh-term-ai-exec".
void ssh_ai_exec_record(lib::App& app, const std::string& conn_id, const std::string& command,
                        const ExecOutput& output);

// SHA-256 of the bytes as 64 lower-case hex digits.
std::string hex_lower(std::span<const unsigned char> bytes);

// timeoutSecs: 30 when absent, 0 becomes 1, above 300 becomes 300.
std::chrono::seconds exec_timeout_of(std::optional<std::uint64_t> seconds);

}  // namespace zolvet::ssh
