// Approved agent work on the user's saved SSH connections: a command typed
// into the agent's own terminal tab (visible) or run as a one-shot exec on
// the connection's cached session (background), and a file written over
// SFTP. One runner per server run; it holds only the application handle and
// keeps no state: terminals and sessions belong to the SSH services and
// outlive restarts. Team credentials are refused before any network work.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zolvet::lib {
class App;
}

namespace zolvet::mcp {

struct AgentExecOutput {
    std::string stdout_text;  // in the visible tab: the captured tab output
    std::string stderr_text;  // empty for the visible tab and for file writes
    std::int32_t exit_code = 0;
    bool truncated = false;  // the runner left bytes out (that text ends with "[output truncated at 256 KB]")

    bool operator==(const AgentExecOutput&) const = default;
};

// The output, or the failure text.
using AgentExecResult = std::variant<AgentExecOutput, std::string>;

inline constexpr std::string_view kTeamRefused = "team connections are not available over MCP";
inline constexpr std::size_t kMaxAgentFileBytes = 262'144;

enum class RunMode { VisibleTab, Background };

class RemoteCommandRunner {
public:
    explicit RemoteCommandRunner(lib::App& app) : app_(&app) {}

    // Runs on the caller's strand; the network waits hold no thread.
    boost::asio::awaitable<AgentExecResult> run_command(std::string connection_id, std::string command,
                                                        std::chrono::nanoseconds timeout, RunMode mode);
    // `mode`: the permission bits to set (420 for 0644); none keeps them.
    boost::asio::awaitable<AgentExecResult> put_file(std::string connection_id, std::string path,
                                                     std::string content, std::optional<std::uint32_t> mode);

private:
    lib::App* app_;
};

}  // namespace zolvet::mcp
