/*
 * Removes a file or a whole tree below a base folder, and lists a folder's names, working from
 * open directory descriptors so that links found below the base are not followed on the way. The
 * public removers all end in remove_below, which opens the parent with open_chain and then unlinks
 * the entry or hands a folder to remove_tree_at. That function and remove_contents call each other
 * down the tree, go on past failures and report the first error in ec.
 */
#include "core/remove_below.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/unique_fd.h"

namespace zolvet {
namespace fs = std::filesystem;
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// A tree walked by descriptors holds one per level; deeper than this is
// not a tree of ours, and the walk stops there rather than run out.
constexpr int kMaxDepth = 200;

std::error_code errno_code(int err) { return {err, std::generic_category()}; }

// Later errors are often only the result of the first, so the first one stays.
void keep_first(std::error_code& ec, int err) {
    if (!ec) ec = errno_code(err);
}

// The folder `relative` names below `base`, each name opened with
// O_NOFOLLOW from the one before it.
UniqueFd open_chain(const fs::path& base, const fs::path& relative, std::error_code& ec) {
    // Opened without O_NOFOLLOW, so the base itself may be a link; only the names below it may
    // not.
    UniqueFd dir{::open(base.empty() ? "." : base.c_str(), kDirFlags)};
    if (!dir) {
        ec = errno_code(errno);
        return {};
    }
    for (const fs::path& part : relative) {
        const std::string& name = part.native();
        if (name.empty() || name == ".") continue;
        if (name == ".." || name == "/") {
            ec = errno_code(EINVAL);
            return {};
        }
        UniqueFd next{::openat(dir.get(), name.c_str(), kDirFlags | O_NOFOLLOW)};
        if (!next) {
            int err = errno;
            struct stat st {};
            // O_DIRECTORY answers ENOTDIR for a link too: say which it was.
            if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) err = ELOOP;
            ec = errno_code(err);
            return {};
        }
        // The assignment closes the previous level, so a long chain holds two descriptors at most.
        dir = std::move(next);
    }
    return dir;
}

std::vector<std::string> names_in(int dir_fd, std::error_code& ec) {
    std::vector<std::string> names;
    // A fresh open of "." gives the listing its own read position and leaves dir_fd open when
    // closedir runs.
    UniqueFd copy{::openat(dir_fd, ".", kDirFlags)};
    if (!copy) {
        ec = errno_code(errno);
        return names;
    }
    DIR* dir = ::fdopendir(copy.get());
    if (!dir) {
        ec = errno_code(errno);
        return names;
    }
    // The stream owns the descriptor from here and closedir closes it; without the release it
    // would be closed twice.
    copy.release();
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
        errno = 0;
    }
    if (errno != 0) ec = errno_code(errno);
    ::closedir(dir);
    return names;
}

// Unlinks `name` in `dir`; a folder we may not write in is made ours first
// (read-only entries go too, as a delete by hand would take them).
int unlink_in(int dir, const char* name, int flags) {
    // Answers 0 or an errno value. Removing an entry needs write permission on its folder, not on
    // the entry, which is why the retry changes the mode of `dir`.
    if (::unlinkat(dir, name, flags) == 0) return 0;
    if (errno != EACCES) return errno;
    if (::fchmod(dir, 0700) != 0 || ::unlinkat(dir, name, flags) != 0) return errno;
    return 0;
}

void remove_tree_at(int parent, const char* name, int depth, std::error_code& ec);

void remove_contents(int dir, int depth, std::error_code& ec) {
    // The names first: a folder read while its entries go may skip some.
    std::error_code listing;
    std::vector<std::string> names = names_in(dir, listing);
    if (listing) keep_first(ec, listing.value());
    for (const std::string& child : names) {
        struct stat st {};
        if (::fstatat(dir, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that has vanished since the listing is already what the caller wants, so it
            // is no error.
            if (errno != ENOENT) keep_first(ec, errno);
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            remove_tree_at(dir, child.c_str(), depth + 1, ec);
        } else if (int err = unlink_in(dir, child.c_str(), 0); err != 0 && err != ENOENT) {
            keep_first(ec, err);
        }
    }
}

void remove_tree_at(int parent, const char* name, int depth, std::error_code& ec) {
    // The named folder is depth 0, so depth 200 is still emptied and a folder at depth 201 is
    // reported and left.
    if (depth > kMaxDepth) {
        keep_first(ec, ENAMETOOLONG);
        return;
    }
    UniqueFd dir{::openat(parent, name, kDirFlags | O_NOFOLLOW)};
    if (!dir) {
        // Saved because the calls below overwrite errno; if the second open fails too, the first
        // failure is the one judged.
        const int err = errno;
        if (err == EACCES) {
            // A folder we may not read: ours to open again.
            if (::fchmodat(parent, name, 0700, 0) == 0) dir.reset(::openat(parent, name, kDirFlags | O_NOFOLLOW));
        }
        if (!dir) {
            // Replaced by a link or a file since it was judged: removed as itself.
            if (err == ENOTDIR || err == ELOOP) {
                if (int e = unlink_in(parent, name, 0); e != 0 && e != ENOENT) keep_first(ec, e);
            } else if (err != ENOENT) {
                keep_first(ec, err);
            }
            return;
        }
    }
    remove_contents(dir.get(), depth, ec);
    dir.reset();
    // If a child could not be removed this fails as not empty, but keep_first has already stored
    // the child's own error.
    if (int err = unlink_in(parent, name, AT_REMOVEDIR); err != 0 && err != ENOENT) keep_first(ec, err);
}

}  // namespace

bool remove_below(const fs::path& base, const fs::path& relative, RemoveFolders folders, std::error_code& ec) {
    ec.clear();
    const fs::path normal = relative.lexically_normal();
    // Judged after normalising: "a/../../x" becomes "../x" and is refused, and "a/.." becomes ".",
    // the base itself, which is refused too.
    if (relative.empty() || relative.is_absolute() || normal.empty() || normal == "." || *normal.begin() == "..") {
        ec = errno_code(EINVAL);
        return false;
    }
    // A trailing slash leaves an empty filename, so one more level is taken off: "a/b/" gives
    // parent "a" and last "b", the same as "a/b".
    const fs::path parent_part = normal.has_filename() ? normal.parent_path() : normal.parent_path().parent_path();
    const std::string last = normal.has_filename() ? normal.filename().native() : normal.parent_path().filename().native();
    if (last.empty() || last == "." || last == "..") {
        ec = errno_code(EINVAL);
        return false;
    }
    UniqueFd parent = open_chain(base, parent_part, ec);
    if (!parent) {
        // With the parent missing there is nothing to remove: the answer is false with ec clear,
        // as for a missing entry.
        if (ec == std::errc::no_such_file_or_directory) ec.clear();
        return false;
    }
    struct stat st {};
    if (::fstatat(parent.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) ec = errno_code(errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        if (folders == RemoveFolders::Never) {
            ec = errno_code(EISDIR);
            return false;
        }
        remove_tree_at(parent.get(), last.c_str(), 0, ec);
        return !ec;
    }
    if (int err = unlink_in(parent.get(), last.c_str(), 0); err != 0) {
        if (err != ENOENT) ec = errno_code(err);
        return false;
    }
    return true;
}

bool remove_path_below(const fs::path& base, const fs::path& path, RemoveFolders folders, std::error_code& ec) {
    // Compared as text, without touching the disk: below "/data", "/data/x/../y" gives "y", while
    // "/etc/x" gives "../etc/x" and is refused.
    const fs::path relative = path.lexically_normal().lexically_relative(base.lexically_normal());
    if (relative.empty() || *relative.begin() == "..") {
        ec = errno_code(EINVAL);
        return false;
    }
    return remove_below(base, relative, folders, ec);
}

bool remove_file_of_ours(const fs::path& file, std::error_code& ec) {
    const fs::path folder = file.parent_path();
    // A bare filename has no parent path, so the current folder becomes the base. A folder under
    // that name is left alone with EISDIR.
    return remove_below(folder.empty() ? fs::path(".") : folder, file.filename(), RemoveFolders::Never, ec);
}

std::vector<std::string> names_below(const fs::path& base, const fs::path& relative, std::error_code& ec) {
    ec.clear();
    const fs::path normal = relative.lexically_normal();
    if (relative.is_absolute() || (!normal.empty() && *normal.begin() == "..")) {
        ec = errno_code(EINVAL);
        return {};
    }
    // An empty path or "." opens no further level, so the base itself is listed. Unlike in
    // remove_below, a missing folder stays an error in ec.
    UniqueFd dir = open_chain(base, normal, ec);
    if (!dir) return {};
    return names_in(dir.get(), ec);
}

}  // namespace zolvet
