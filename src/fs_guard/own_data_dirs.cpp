/*
 * Supplies what the guards compare against: the program's own folders and the user's home. It also
 * words the error for a path that cannot be resolved.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "fs_guard/fs_guard.h"
#include "fs_guard/resolve.h"
#include "lib/app.h"

namespace zolvet::fs_guard {

std::vector<path> own_data_dirs(const lib::AppPaths& paths) {
    // The local data folder is the data folder on this platform; it is
    // listed twice so the list keeps its four places.
    const path* resolved[] = {&paths.data_dir, &paths.data_dir, &paths.config_dir, &paths.cache_dir};
    std::vector<path> out;
    out.reserve(4);
    for (const path* dir : resolved) {
        if (dir->empty()) continue;
        // A folder that cannot be resolved, for instance a dangling link, stays in the list as
        // configured; dropping it would leave it unguarded.
        out.push_back(resolve_through_existing_ancestor(*dir).value_or(*dir));
    }
    return out;
}

std::vector<path> own_data_dirs(const lib::App& app) { return own_data_dirs(app.paths()); }

std::optional<path> home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home) return path(home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when it has no figure to give. The strings of the entry live in this
    // buffer, so the path is built before it goes.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r also returns 0 when there is no entry; only found tells the two apart.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir) {
        return path(found->pw_dir);
    }
    return std::nullopt;
}

std::string io_error_with_path(const path& p, const std::error_code& error) {
    return fmt::format("cannot resolve {}: {}", p.native(), error.message());
}

}  // namespace zolvet::fs_guard
