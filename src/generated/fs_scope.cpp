/*
 * Decides whether a path may be used and hands back the form that was judged. A path is made
 * canonical with its links followed, then compared name by name with patterns: deny lists first,
 * then run-time entries, then built-in allow lists; with no match it is refused. Base folders are
 * canonicalised like the paths, so both sides compare in one form. The run-time entries are the
 * only state that changes after construction, guarded by a lock that adding takes exclusively and
 * judging takes shared.
 */
#include "generated/fs_scope.h"

#include <array>
#include <cstdlib>
#include <sstream>
#include <mutex>
#include <system_error>

#include "core/bounded_read.h"
#include "core/error.h"
#include "fs_guard/nul_path.h"

namespace zolvet::generated {
namespace {

namespace fs = std::filesystem;
using B = BaseFolder;

// Under the application's local data folder: the interface's own folders
// and the accounts' git mirrors.
constexpr std::array<ScopeEntry, 27> kGlobalAllow{{
    {B::AppLocalData, "local-workspaces"},
    {B::AppLocalData, "local-workspaces/**"},
    {B::AppLocalData, "app-settings"},
    {B::AppLocalData, "app-settings/**"},
    {B::AppLocalData, "extensions/**"},
    {B::AppLocalData, "workspace-mirror"},
    {B::AppLocalData, "workspace-mirror/**"},
    {B::AppLocalData, "temp/history/responses"},
    {B::AppLocalData, "temp/history/responses/**"},
    {B::AppLocalData, "temp/workspace-tabs"},
    {B::AppLocalData, "temp/workspace-tabs/**"},
    {B::AppLocalData, "users/*/temp/history/responses"},
    {B::AppLocalData, "users/*/temp/history/responses/**"},
    {B::AppLocalData, "users/*/temp/workspace-tabs"},
    {B::AppLocalData, "users/*/temp/workspace-tabs/**"},
    {B::AppLocalData, "users/*/workspace-mirror"},
    {B::AppLocalData, "users/*/workspace-mirror/**"},
    {B::AppLocalData, "users/*/workspace-mirror/*/.gitignore"},
    {B::AppLocalData, "users/*/workspace-mirror/*/.gitattributes"},
    {B::AppLocalData, "users/*/scope-mirror"},
    {B::AppLocalData, "users/*/scope-mirror/**"},
    {B::AppLocalData, "users/*/scope-mirror/*/.gitignore"},
    {B::AppLocalData, "users/*/scope-mirror/*/.gitattributes"},
    {B::AppLocalData, "users/*/temp/ai/conversations"},
    {B::AppLocalData, "users/*/temp/ai/conversations/**"},
    {B::AppLocalData, "doc-media-outbox"},
    {B::AppLocalData, "doc-media-outbox/**"},
}};

// What stays out of reach even when a run-time entry (a folder picked in a
// dialog, say) covers it.
constexpr std::array<ScopeEntry, 24> kGlobalDeny{{
    {B::AppLocalData, "users"},
    {B::AppLocalData, "users/*"},
    {B::AppLocalData, "users/*/zolvet.db*"},
    {B::AppLocalData, "users/*/vault.snapshot.json*"},
    {B::AppLocalData, "users/*/passkey-activity.jsonl*"},
    {B::AppLocalData, "users/*/.handoff-in-progress"},
    {B::AppLocalData, "users/*/certs"},
    {B::AppLocalData, "users/*/certs/**"},
    {B::AppLocalData, "users/*/scripts"},
    {B::AppLocalData, "users/*/scripts/**"},
    {B::AppLocalData, "users/*/extensions"},
    {B::AppLocalData, "users/*/extensions/**"},
    {B::AppLocalData, "users/*/temp/responses"},
    {B::AppLocalData, "users/*/temp/responses/**"},
    {B::AppLocalData, "device.json"},
    {B::AppLocalData, ".pre-account-root-purged"},
    {B::AppLocalData, "temp/updates"},
    {B::AppLocalData, "temp/updates/**"},
    {B::AppLocalData, "mcp-bridge"},
    {B::AppLocalData, "mcp-bridge/**"},
    {B::AppLocalData, "users/*/mcp"},
    {B::AppLocalData, "users/*/mcp/**"},
    {B::AppLocalData, "users/*/ssh"},
    {B::AppLocalData, "users/*/ssh/**"},
}};

// A final "**" needs at least one name below the base, so these cover what is inside the three
// folders but not the folders themselves.
constexpr std::array<ScopeEntry, 3> kUserFolders{{
    {B::Downloads, "**"},
    {B::Documents, "**"},
    {B::Desktop, "**"},
}};
// Two entries because "**" alone would leave out the folder itself, which a command that lists or
// creates it has to name.
constexpr std::array<ScopeEntry, 2> kDocMediaOutbox{{
    {B::AppLocalData, "doc-media-outbox"},
    {B::AppLocalData, "doc-media-outbox/**"},
}};
constexpr std::array<ScopeEntry, 2> kScopeMirrors{{
    {B::AppLocalData, "users/*/scope-mirror"},
    {B::AppLocalData, "users/*/scope-mirror/**"},
}};

// A ScopeList holds spans, not copies, so the arrays it is built from need static storage.
constexpr ScopeList kGlobalScope{kGlobalAllow, kGlobalDeny};
// Numbered 1 to 5; every deny list is empty.
constexpr std::array<ScopeList, 5> kCommandScopes{{
    {kUserFolders, {}},
    {kUserFolders, {}},
    {kUserFolders, {}},
    {kDocMediaOutbox, {}},
    {kScopeMirrors, {}},
}};

// Patterns and paths are both split here, so their names line up one to one. The root and the
// empty name after a trailing slash are dropped: "/a/b/" gives a, b.
std::vector<std::string> names_of(const fs::path& path) {
    std::vector<std::string> names;
    for (const auto& part : path) {
        std::string s = part.string();
        if (s.empty() || s == "/") continue;
        names.push_back(std::move(s));
    }
    return names;
}

// "*" any run within the name, "?" one byte, everything else itself.
bool glob_name(std::string_view pattern, std::string_view name) {
    // Only the latest star is remembered. On a mismatch it takes one more byte and matching
    // restarts behind it. For "a*bc" and "abbc", the star first takes nothing, "c" fails against
    // the second "b", then the star takes the first "b" and the rest fits.
    std::size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The name is used up here, so whatever is left of the pattern other than stars means no
    // match.
    return p == pattern.size();
}

bool hidden(std::string_view name) { return !name.empty() && name.front() == '.'; }

std::optional<fs::path> base_path(const BaseFolders& bases, BaseFolder base) {
    switch (base) {
        case BaseFolder::AppLocalData: return bases.app_local_data;
        case BaseFolder::Downloads: return bases.downloads;
        case BaseFolder::Documents: return bases.documents;
        case BaseFolder::Desktop: return bases.desktop;
    }
    return std::nullopt;
}

// A base folder in the form prepared paths have, so that a data folder
// reached through a link still matches.
std::optional<fs::path> canonical_base(const BaseFolders& bases, BaseFolder base) {
    auto p = base_path(bases, base);
    // Tested before canonicalising, since weakly_canonical can resolve a relative path against the
    // working directory and so yield a base nobody configured.
    if (!p || !p->is_absolute()) return std::nullopt;
    std::error_code ec;
    fs::path c = fs::weakly_canonical(*p, ec);
    if (ec) return std::nullopt;
    return c;
}

// Each entry's pattern is built afresh from the base folder as it resolves now. An entry whose
// user folder is absent is skipped.
bool any_matches(const BaseFolders& bases, std::span<const ScopeEntry> entries, const fs::path& path) {
    for (const auto& e : entries) {
        auto base = canonical_base(bases, e.base);
        if (base && PathPattern::under(*base, e.glob).matches(path)) return true;
    }
    return false;
}

std::optional<fs::path> home_folder() {
    const char* home = std::getenv("HOME");
    if (!home || *home != '/') return std::nullopt;
    return fs::path(home);
}

// One folder of the XDG user-dirs file: XDG_<NAME>_DIR="$HOME/..." or an
// absolute path.
std::optional<fs::path> user_dir(std::string_view variable, std::string_view fallback) {
    // Without an absolute HOME there is no user folder at all, even when XDG_CONFIG_HOME is set,
    // because the fallback and the home comparison below both need it.
    auto home = home_folder();
    if (!home) return std::nullopt;
    const char* config = std::getenv("XDG_CONFIG_HOME");
    fs::path file = (config && *config == '/') ? fs::path(config) : *home / ".config";
    file /= "user-dirs.dirs";
    std::optional<fs::path> found;
    // Read for every check: a FIFO or a device there must not hold the
    // plugin's calls. A file that cannot be read names no folders.
    std::string text;
    try {
        text = read_bounded_file(file, 64 * 1024, FileLinks::Follow);
    } catch (const std::system_error&) {
        text.clear();  // missing or unreadable: the fallback folders
    }
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // The name must start the line and be followed directly by "=", so comments and longer
        // variable names are passed over. The size test keeps the index within the line.
        if (line.rfind(variable, 0) != 0 || line.size() <= variable.size() || line[variable.size()] != '=') continue;
        std::string value = line.substr(variable.size() + 1);
        // The length test matters for a value that is a single quote character: it is both front
        // and back, and size minus 2 would wrap around.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        // "$HOME" is 5 characters long, so with HOME=/home/me the value "$HOME/Docs" becomes
        // /home/me/Docs. The loop does not stop at a hit: the last usable line wins, and a
        // relative value leaves an earlier one in place.
        if (value.rfind("$HOME", 0) == 0) {
            found = fs::path(home->string() + value.substr(5));
        } else if (!value.empty() && value.front() == '/') {
            found = fs::path(value);
        }
    }
    fs::path dir = found ? *found : *home / fallback;
    dir = dir.lexically_normal();
    // lexically_normal keeps a trailing slash. Dropping it turns "$HOME/" into /home/me, which the
    // comparison below then recognises as the home folder.
    if (!dir.empty() && dir.string().back() == '/' && dir != "/") dir = dir.parent_path();
    // A user folder set to the home folder or the root would open all of it.
    if (dir == "/" || dir == home->lexically_normal() || dir.string() + "/" == home->lexically_normal().string()) {
        // The third comparison is for a HOME that itself ends in a slash: /home/me plus "/" equals
        // "/home/me/".
        return std::nullopt;
    }
    return dir;
}

}  // namespace

const ScopeList& fs_global_scope() noexcept { return kGlobalScope; }

// Numbers start at 1 and array indexes at 0, so 5 is the last valid number. The range test comes
// before the cast, which would turn a negative number into a huge index.
const ScopeList* fs_command_scope(int number) noexcept {
    if (number < 1 || number > static_cast<int>(kCommandScopes.size())) return nullptr;
    return &kCommandScopes[static_cast<std::size_t>(number - 1)];
}

// Nothing is cached: each of the three lookups reads the user-dirs file again, so an edit to it
// takes effect at the next call.
BaseFolders BaseFolders::from_environment(std::filesystem::path app_local_data) {
    BaseFolders b;
    b.app_local_data = std::move(app_local_data);
    b.downloads = user_dir("XDG_DOWNLOAD_DIR", "Downloads");
    b.documents = user_dir("XDG_DOCUMENTS_DIR", "Documents");
    b.desktop = user_dir("XDG_DESKTOP_DIR", "Desktop");
    return b;
}

PathPattern PathPattern::under(const std::filesystem::path& base, std::string_view glob) {
    PathPattern p = literal(base);
    std::size_t start = 0;
    // The bound is inclusive so that start may equal the size; the last part sets start to size +
    // 1, which ends the loop. Empty parts are dropped, and an empty glob leaves just the base.
    while (start <= glob.size()) {
        std::size_t end = glob.find('/', start);
        if (end == std::string_view::npos) end = glob.size();
        std::string_view part = glob.substr(start, end - start);
        if (!part.empty()) {
            if (part == "**") {
                p.segments_.push_back({Kind::AnyDepth, {}});
            } else if (part.find_first_of("*?") != std::string_view::npos) {
                p.segments_.push_back({Kind::Glob, std::string(part)});
            } else {
                p.segments_.push_back({Kind::Literal, std::string(part)});
            }
        }
        start = end + 1;
    }
    return p;
}

PathPattern PathPattern::literal(const std::filesystem::path& path) {
    PathPattern p;
    p.absolute_ = path.is_absolute();
    for (auto& name : names_of(path)) p.segments_.push_back({Kind::Literal, std::move(name)});
    return p;
}

bool PathPattern::matches(const std::filesystem::path& path) const {
    // Splitting drops the root, after which "/a" and "a" look the same, so both sides must be
    // known to be absolute beforehand.
    if (!absolute_ || !path.is_absolute()) return false;
    return match_from(0, names_of(path), 0);
}

// Tells whether the segments from pi on match the names from ni on, with nothing left over on
// either side.
bool PathPattern::match_from(std::size_t pi, const std::vector<std::string>& names, std::size_t ni) const {
    if (pi == segments_.size()) return ni == names.size();
    const Segment& seg = segments_[pi];
    switch (seg.kind) {
        case Kind::Literal:
            return ni < names.size() && names[ni] == seg.text && match_from(pi + 1, names, ni + 1);
        case Kind::Glob:
            // Literal leading dot: a wildcard never stands for the dot that
            // starts a name.
            if (ni >= names.size() || (hidden(names[ni]) && !hidden(seg.text))) return false;
            return glob_name(seg.text, names[ni]) && match_from(pi + 1, names, ni + 1);
        case Kind::AnyDepth: {
            // Ending the pattern, "**" covers what lies below, not the folder itself.
            std::size_t first = pi + 1 == segments_.size() ? ni + 1 : ni;
            for (std::size_t k = ni; k <= names.size(); ++k) {
                // Looks at the name just taken in. A longer run would contain it too, so the
                // search can end here.
                if (k > ni && hidden(names[k - 1])) return false;
                if (k >= first && match_from(pi + 1, names, k)) return true;
            }
            return false;
        }
    }
    return false;
}

FsScope::FsScope(std::function<BaseFolders()> resolve_bases) : resolve_bases_(std::move(resolve_bases)) {}

// The data folder is fixed at construction, while the user folders are looked up each time the
// function runs.
FsScope::FsScope(std::filesystem::path app_local_data)
    : FsScope([dir = std::move(app_local_data)] { return BaseFolders::from_environment(dir); }) {}

// The folder needs its own literal entry because neither "*" nor "**" matches it. Both entries go
// in under one lock, so a concurrent check sees both or neither. Entries are only ever added; a
// repeated one changes no result.
void FsScope::allow_directory(const std::filesystem::path& dir, bool recursive) {
    fs::path normal = dir.lexically_normal();
    std::unique_lock lock(mu_);
    runtime_allow_.push_back(PathPattern::literal(normal));
    runtime_allow_.push_back(PathPattern::under(normal, recursive ? "**" : "*"));
}

void FsScope::allow_file(const std::filesystem::path& file) {
    std::unique_lock lock(mu_);
    runtime_allow_.push_back(PathPattern::literal(file.lexically_normal()));
}

std::optional<std::filesystem::path> FsScope::prepare(const std::filesystem::path& path) {
    if (path.empty()) return std::nullopt;
    std::error_code ec;
    fs::path p = path;
    // A link is replaced by its target, also a dangling one: writing through
    // it must be judged by where the write lands.
    for (int depth = 0; fs::is_symlink(fs::symlink_status(p, ec)); ++depth) {
        // Ends a cycle such as a to b to a: after 40 links have been followed, one more means
        // refusal.
        if (depth == 40) return std::nullopt;
        fs::path target = fs::read_symlink(p, ec);
        if (ec) return std::nullopt;
        // A relative target counts from the folder that holds the link: /a/l pointing to ../b/f
        // gives /a/../b/f, which is made canonical below.
        p = target.is_absolute() ? target : p.parent_path() / target;
    }
    // A missing file is fine, since a path about to be created must be judged too. After another
    // error, such as denied access, it is unknown whether the name is a link, so the path is
    // refused.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) return std::nullopt;
    fs::path prepared = fs::weakly_canonical(p, ec);
    if (ec) return std::nullopt;
    return prepared;
}

std::optional<std::filesystem::path> FsScope::prepare_entry(const std::filesystem::path& path) {
    if (path.empty()) return std::nullopt;
    // "link/" and "link/." name the link as well: the entry is never what
    // it points to.
    fs::path entry = path;
    // The has_relative_path test stops at "/", whose parent is "/" again and would keep the loop
    // going forever.
    while ((entry.filename().empty() || entry.filename() == ".") && entry.has_relative_path()) {
        entry = entry.parent_path();
    }
    const fs::path name = entry.filename();
    // ".." and the bare root are not names inside a folder that could be kept, so the whole path
    // is resolved instead.
    if (name.empty() || name == "..") return prepare(entry);
    std::error_code ec;
    fs::path folder = entry.parent_path();
    // A bare name such as "f" has no folder part and belongs to the working directory.
    if (folder.empty()) folder = fs::current_path(ec);
    if (ec) return std::nullopt;
    std::optional<fs::path> prepared = prepare(folder);
    if (!prepared) return std::nullopt;
    // With /w linking to /data and /data/l linking to f, the path /w/l gives /data/l here, whereas
    // prepare gives /data/f.
    return *prepared / name;
}

// The base folders are fetched once, before the lock, so all lists are judged against the same set
// and no file is read while the lock is held. An unknown command scope number adds no entries.
bool FsScope::judge(const std::filesystem::path& prepared, std::optional<int> command_scope) const {
    const BaseFolders bases = resolve_bases_();
    const ScopeList* command = command_scope ? fs_command_scope(*command_scope) : nullptr;
    if (any_matches(bases, kGlobalScope.deny, prepared)) return false;
    if (command && any_matches(bases, command->deny, prepared)) return false;
    {
        // Held only for the run-time entries; the built-in lists never change, and matching them
        // touches the disk.
        std::shared_lock lock(mu_);
        for (const auto& p : runtime_allow_) {
            if (p.matches(prepared)) return true;
        }
    }
    if (any_matches(bases, kGlobalScope.allow, prepared)) return true;
    if (command && any_matches(bases, command->allow, prepared)) return true;
    return false;
}

// Returns the very path that was judged, so that a caller does not have to resolve the original
// again and perhaps reach another place.
std::optional<std::filesystem::path> FsScope::allowed_form(const std::filesystem::path& path,
                                                           std::optional<int> command_scope) const {
    std::optional<fs::path> prepared = prepare(path);
    if (!prepared || !judge(*prepared, command_scope)) return std::nullopt;
    return prepared;
}

bool FsScope::is_allowed(const std::filesystem::path& path, std::optional<int> command_scope) const {
    return allowed_form(path, command_scope).has_value();
}

std::optional<std::string> FsScope::check(const std::filesystem::path& path, std::optional<int> command_scope) const {
    if (is_allowed(path, command_scope)) return std::nullopt;
    return forbidden_path(path);
}

std::filesystem::path FsScope::require(const std::filesystem::path& path, std::optional<int> command_scope) const {
    // Comes before any file-system call, because those take a NUL-terminated string and would see
    // only the part before the NUL.
    fs_guard::refuse_nul_in_path(path.native());
    if (auto p = allowed_form(path, command_scope)) return *p;
    throw Error(forbidden_path(path));
}

ScopedPath FsScope::require_entry(const std::filesystem::path& path, std::optional<int> command_scope) const {
    fs_guard::refuse_nul_in_path(path.native());
    std::optional<fs::path> target = allowed_form(path, command_scope);
    std::optional<fs::path> entry = prepare_entry(path);
    // Both forms must pass: the target stops an allowed link that leads outside, the entry stops a
    // link lying outside that leads in. For a path without links the two are equal.
    if (!target || !entry || !judge(*entry, command_scope)) throw Error(forbidden_path(path));
    return {std::move(*target), std::move(*entry)};
}

std::string forbidden_path(const std::filesystem::path& path) { return "forbidden path: " + path.string(); }

}  // namespace zolvet::generated
