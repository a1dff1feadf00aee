// Agent programs in terminals: a launch profile from the interface becomes
// the command to start, after the program is found and every argument and
// variable is checked; "claude" and "codex" may be handed the local MCP
// endpoint and a per-terminal token (through the environment only).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/args.h"
#include "terminal/mcp_tokens.h"
#include "terminal/terminal_state.h"

namespace zolvet::terminal {

struct EnvPair {
    std::string name;
    std::string value;
};

struct LaunchSpec {
    std::string program;
    std::vector<std::string> args;
    std::vector<EnvPair> env;
    std::optional<std::string> mcp_attach;
    std::optional<std::string> profile_id;
};

inline constexpr std::size_t kMaxProgramName = 260;
inline constexpr std::size_t kMaxArgs = 64;
inline constexpr std::size_t kMaxEnvPairs = 64;
inline constexpr std::size_t kMaxArgBytes = 8192;
inline constexpr std::size_t kMaxEnvValueBytes = 8192;
inline constexpr std::string_view kTokenVariable = "ZOLVET_MCP_TOKEN";
inline constexpr std::string_view kMcpServerName = "zolvet_app";

// Where programs are looked for: PATH's absolute folders, then the per-user
// install folders under HOME, then /usr/local/bin.
struct ProgramSearch {
    std::string path_env;
    std::optional<std::string> home;
    static ProgramSearch from_process();
};

struct ResolvedProgram {
    std::string path;
    std::string via;  // "absolute", "path" or "extra-dir"
};

std::optional<ResolvedProgram> resolve_program_path(std::string_view name, const ProgramSearch& search);

// 1 to 128 bytes: an ASCII letter or "_", then letters, digits or "_".
bool is_valid_env_name(std::string_view name);
// None of LF, CR, ! " % & ( ) < > ^ |.
bool is_cmd_safe_arg(std::string_view arg);

// What the launch needs from the program around it.
struct LaunchContext {
    ProgramSearch search;
    const McpEndpointSlot* mcp = nullptr;
    // The folder for agent MCP configuration files; throws Error when the
    // account folder cannot be found.
    std::function<std::filesystem::path()> mcp_attach_dir;
};

// The command and the hand-over status; throws Error with the launch's code
// ("not_found:<program>", "too_many", ...).
BuiltCommand launch_agent_program(const LaunchContext& context, const LaunchSpec& spec,
                                  const std::optional<std::string>& cwd, const std::string& terminal_id);

// Writes "claude-<port>.json" into `folder` (created with its parents) unless
// it already holds exactly those bytes; answers its path. Throws
// std::filesystem::filesystem_error or std::system_error.
std::filesystem::path write_claude_mcp_config(const std::filesystem::path& folder, std::uint16_t port);
std::string claude_mcp_config_text(std::uint16_t port);

}  // namespace zolvet::terminal

namespace zolvet::lib {
template <>
struct ArgDecoder<terminal::EnvPair> {
    static terminal::EnvPair decode(const Json& v);
};
template <>
struct ArgDecoder<terminal::LaunchSpec> {
    static terminal::LaunchSpec decode(const Json& v);
};
}  // namespace zolvet::lib
