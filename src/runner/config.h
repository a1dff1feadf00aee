// Run configurations of a project folder: the record, its launch file, the
// checks every configuration passes, and the bounded readers of project
// files shared by discovery, the commands and the port override.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "lib/args.h"

namespace zolvet::lib {
class App;
class CommandRegistry;
}  // namespace zolvet::lib

namespace zolvet::runner {

inline constexpr std::size_t kProjectFileLimit = 262'144;
inline constexpr std::size_t kMaxConfigurations = 50;

struct RunConfiguration {
    std::string name;
    std::string runtimeExecutable;
    std::vector<std::string> runtimeArgs;
    std::optional<std::uint16_t> port;
    std::optional<std::string> cwd;
    std::map<std::string, std::string> env;  // byte order of the names
};

// Writer order: name, runtimeExecutable, runtimeArgs, then port and cwd when
// present and env when not empty.
Json to_json(const RunConfiguration& config);

// An error code, or nothing when the value is acceptable.
using Check = std::optional<std::string>;

Check validate_run_configuration(const RunConfiguration& config);
Check check_cwd(std::string_view cwd);

// The canonical working folder inside `root`, or an error code.
struct Resolved {
    std::optional<std::string> folder;
    std::string error;
};
Resolved resolve_cwd(const std::filesystem::path& root, std::string_view cwd);

// Absent, the file's bytes, or an error code.
struct ProjectFile {
    enum class Kind { absent, bytes, error } kind = Kind::absent;
    std::string text;  // the bytes, or the error code
};
ProjectFile read_project_file(const std::filesystem::path& base, std::string_view relative);

// One leading "/" (not a network-style "//") naming an existing folder.
bool is_absolute_path(std::string_view text);
// Nothing to strip on this system: answers the text unchanged.
std::string strip_verbatim_prefix(std::string_view text);

// Discovery: the program's launch file, else the agent's, else suggestions
// from package.json.
Json load_run_configurations(const std::filesystem::path& root);
// A launch file's bytes read as discovery reads them.
Json evaluate_launch_file(std::string_view source, std::string_view file, const std::string& bytes);
// Suggestions from package.json's bytes for a package manager.
Json suggest_from_package(std::string_view manager, std::string_view bytes);
// Port of a script's --port/-p flag: none when no flag fits; 0 when it
// names 0 (which means "no port").
std::optional<std::uint16_t> port_from_flags(std::string_view script);
bool contains_word(std::string_view text, std::string_view word);
std::optional<RunConfiguration> suggest_from_script(std::string_view manager, std::string_view script_name,
                                                    std::string_view script);

// The launch file's bytes, or throws Error with the failure text.
std::string encode_launch_file(const std::vector<RunConfiguration>& configs);

// The canonical project folder, or throws Error ("repo_not_found",
// "repo_not_allowed").
std::filesystem::path check_repo_root(lib::App& app, std::string_view dir);
void save_run_configurations(const std::filesystem::path& root, std::string_view bytes);

void register_run_config_commands(lib::CommandRegistry& commands);

}  // namespace zolvet::runner

namespace zolvet::lib {
template <>
struct ArgDecoder<runner::RunConfiguration> {
    static runner::RunConfiguration decode(const Json& v);
};
}  // namespace zolvet::lib
