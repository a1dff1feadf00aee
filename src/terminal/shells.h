// The shells a terminal can run: detection for terminal_list_shells, and a
// shell key turned into the command to start. bash gets a generated rc file
// whose prompt writes the OSC 133;A and OSC 7 marks; pwsh gets a prompt
// function doing the same; zsh, fish and sh start plainly.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "platform/pty.h"

namespace zolvet::terminal {

struct ShellEntry {
    std::string key;
    std::string label;
    std::string path;
};
Json to_json(const ShellEntry& entry);

// What shell selection reads from the process and the user account; taken
// once per call so tests can give their own.
struct ShellHost {
    std::string path_env;                    // PATH
    std::optional<std::string> login_shell;  // the password database's shell, else SHELL
    std::optional<std::string> home;         // HOME
    std::filesystem::path rc_folder;         // private folder for the bash rc file

    // `cache_dir` is the application's cache folder, used when
    // XDG_RUNTIME_DIR is unset.
    static ShellHost from_process(const std::filesystem::path& cache_dir);
};

// bash, zsh, fish, pwsh when found in PATH, and sh always, in that order.
std::vector<ShellEntry> detect_shells(const ShellHost& host);

// Never fails: a shell that is missing shows when it is spawned.
platform::PtyCommand build_shell_command(const ShellHost& host, const std::optional<std::string>& key,
                                         const std::optional<std::string>& cwd);

// The rc file's text and name.
extern const std::string_view kBashRcText;
inline constexpr std::string_view kBashRcName = "zolvet-gitbash-rc.sh";
// The prompt function pwsh runs (OSC 7 carries the provider path as is).
extern const std::string_view kPwshPrompt;

// Writes the rc file into `folder`, which must be a real folder owned by
// this user that no one else may enter (created 0700 when missing). False
// when that does not hold or the write fails.
bool write_bash_rc(const std::filesystem::path& folder);

// The first executable regular file named `name` in the absolute folders of `path_env`.
std::optional<std::string> find_in_path(std::string_view name, std::string_view path_env);

}  // namespace zolvet::terminal
