// The path guards: every command that reads, writes, opens, deletes or
// registers a file or folder named from outside runs one of these first.
// They keep such commands out of the program's own folders, keep temp-file
// deletions inside the temp folder, keep git inside the mirror folders and
// refuse folder registrations that would expose the root or the home folder.
//
// Plain functions without state; any thread may call them. They block on
// file-system calls (canonicalisation, metadata). A refusal throws
// zolvet::Error carrying the exact text the command answers. Each guard that
// takes a path as text refuses one holding a NUL byte before anything else
// (refuse_nul_in_path).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fs_guard/nul_path.h"
#include "fs_guard/path_compare.h"

namespace zolvet::lib {
class App;
struct AppPaths;
}  // namespace zolvet::lib

namespace zolvet::fs_guard {

using std::filesystem::path;

// The program's own folders: data, local data, configuration and cache, in
// that order (data and local data are one folder here). Each is in its
// canonical form; a folder that does not exist yet is resolved through its
// nearest existing ancestor, so a link in its parents is seen through.
// Built on every call.
std::vector<path> own_data_dirs(const lib::AppPaths& paths);
std::vector<path> own_data_dirs(const lib::App& app);

// The user's home folder: HOME, else the password database; none when the
// system cannot tell it.
std::optional<path> home_folder();

// "cannot resolve <path>: <error>".
std::string io_error_with_path(const path& p, const std::error_code& error);

// Where a file named by the user may be written or read: the canonical
// parent joined with the name when nothing is there yet, else the canonical
// file. Refuses ".." and anything inside the own folders ("app_owned: ...").
path resolve_user_file_path(std::string_view text, const std::vector<path>& own_dirs);

// The canonical path of something that exists, for a file or folder the user
// picked outside the program: "cannot resolve <path as given>: <error>" when
// it cannot be resolved (it does not exist), "app_owned: ..." when it lies in
// one of the own folders or is one of them.
path resolve_local_user_path(std::string_view text, const std::vector<path>& own_dirs);

// 1 to 80 bytes of ASCII letters, digits, "-" and "_".
bool valid_certificate_id(std::string_view id);

// The destination of a stored certificate: `certs_dir` joined with
// "<id>_<file_type>.<extension of source or bin>".
path certificate_destination(const path& certs_dir, std::string_view source_path, std::string_view certificate_id,
                             std::string_view file_type);

// The canonical path of an existing regular file inside `temp_root`; none
// when nothing exists at a path that lies inside the root (nothing to act
// on). Refuses everything else.
std::optional<path> check_temp_path(std::string_view text, const path& temp_root);

// The canonical folder when it may be registered as a workspace folder.
// Refuses relative paths, "..", the root, the home folder or a folder that
// contains it, a hidden or application folder directly in the home, and
// anything that contains or lies in an own folder.
path check_workspace_folder(std::string_view text, const std::optional<path>& home, const std::vector<path>& own_dirs);

// The resolved repository path when it is
// <local data root>/users/<account>/{workspace-mirror|scope-mirror}/<name>;
// the folder need not exist yet.
path check_git_repo_path(std::string_view text, const path& local_data_root);

// True when the file's extension is one that runs code when opened with its
// default program; the caller then refuses to open it.
bool local_open_guard(std::string_view file_path);

// The name trimmed of white space when it can be one file name (1 to 128
// bytes, no separator, not "." or "..").
std::string checked_file_name(std::string_view name);

}  // namespace zolvet::fs_guard
