// Which paths the web interface may touch through the file-system plugin:
// the built-in global scope and numbered command scopes (fixed at build
// time), plus a run-time scope that grows while the program runs (workspace
// folders the user registers, files picked in dialogs). One FsScope is a
// managed state; every method may be called from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zolvet::generated {

enum class BaseFolder { AppLocalData, Downloads, Documents, Desktop };

// A glob under a base folder. "*" matches within one name and never a
// separator, "**" (a whole component) any number of names, ending a
// pattern at least one; neither matches a name that begins with ".".
struct ScopeEntry {
    BaseFolder base;
    std::string_view glob;
};

struct ScopeList {
    std::span<const ScopeEntry> allow;
    std::span<const ScopeEntry> deny;
};

// The file-system plugin's global scope: 27 allow and 24 deny entries under
// the application's local data folder.
const ScopeList& fs_global_scope() noexcept;
// Command scopes 1 to 5; nullptr for any other number.
const ScopeList* fs_command_scope(int number) noexcept;

// The base folders as they resolve now. A user folder is absent when the
// system gives none (or gives the home folder or "/" itself).
struct BaseFolders {
    std::filesystem::path app_local_data;
    std::optional<std::filesystem::path> downloads;
    std::optional<std::filesystem::path> documents;
    std::optional<std::filesystem::path> desktop;

    // User folders from the XDG user-dirs file ($XDG_CONFIG_HOME or
    // ~/.config, "user-dirs.dirs"), else ~/Downloads, ~/Documents, ~/Desktop.
    static BaseFolders from_environment(std::filesystem::path app_local_data);
};

// A path pattern: literal components (a base folder, a registered folder)
// followed by glob components. Matching is exact (case-sensitive) and "/"
// is the only separator.
class PathPattern {
public:
    static PathPattern under(const std::filesystem::path& base, std::string_view glob);
    static PathPattern literal(const std::filesystem::path& path);
    // `path` must be absolute and normalised.
    bool matches(const std::filesystem::path& path) const;

private:
    enum class Kind { Literal, Glob, AnyDepth };
    struct Segment {
        Kind kind;
        std::string text;
    };
    bool match_from(std::size_t pi, const std::vector<std::string>& names, std::size_t ni) const;
    std::vector<Segment> segments_;
    bool absolute_ = false;  // a relative pattern matches nothing
};

// A path as the scope judged it: `target` is where it leads (links
// followed), `entry` the name itself (its folder resolved, its last name
// kept, so a link there stays the link). A command that acts on a name
// (remove, rename) uses `entry`; one that reads or writes what the name
// leads to uses `target`.
struct ScopedPath {
    std::filesystem::path target;
    std::filesystem::path entry;
};

class FsScope {
public:
    // Base folders are resolved again for every check.
    explicit FsScope(std::function<BaseFolders()> resolve_bases);
    // The application's local data folder; user folders from the environment.
    explicit FsScope(std::filesystem::path app_local_data);

    // Adds `dir` itself and, when `recursive`, everything below it at any
    // depth (else its direct children). Checked paths are absolute and
    // canonical, so an entry given in another form (relative, through a
    // link) is kept but matches nothing.
    void allow_directory(const std::filesystem::path& dir, bool recursive);
    // Adds one file, whether it exists or not.
    void allow_file(const std::filesystem::path& file);

    // The path as it is used: links replaced by their targets, made absolute
    // and canonical (the part that does not exist yet normalised). nullopt
    // when a link cannot be read or the path cannot be made canonical.
    static std::optional<std::filesystem::path> prepare(const std::filesystem::path& path);
    // The entry itself: its folder prepared, its last name kept ("x/" and
    // "x/." are the entry x). A path ending in ".." is prepared whole.
    static std::optional<std::filesystem::path> prepare_entry(const std::filesystem::path& path);

    // Deny first (global and command scope deny lists), then allow (the
    // run-time scope, the global and the command scope allow lists).
    bool is_allowed(const std::filesystem::path& path, std::optional<int> command_scope = std::nullopt) const;
    // nullopt when allowed, else "forbidden path: <path>".
    std::optional<std::string> check(const std::filesystem::path& path,
                                     std::optional<int> command_scope = std::nullopt) const;
    // The prepared path to operate on; throws zolvet::Error("forbidden path: <path>").
    std::filesystem::path require(const std::filesystem::path& path,
                                  std::optional<int> command_scope = std::nullopt) const;
    // Both forms, each judged: allowed only when the target and the entry
    // both are. Throws zolvet::Error("forbidden path: <path>").
    ScopedPath require_entry(const std::filesystem::path& path,
                             std::optional<int> command_scope = std::nullopt) const;

private:
    bool judge(const std::filesystem::path& prepared, std::optional<int> command_scope) const;
    std::optional<std::filesystem::path> allowed_form(const std::filesystem::path& path,
                                                      std::optional<int> command_scope) const;

    std::function<BaseFolders()> resolve_bases_;
    mutable std::shared_mutex mu_;  // guards runtime_allow_
    std::vector<PathPattern> runtime_allow_;
};

// "forbidden path: <path>"
std::string forbidden_path(const std::filesystem::path& path);

}  // namespace zolvet::generated
