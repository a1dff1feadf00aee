/*
 * Makes, opens and repairs the owner-only folders and files of the account data. Creation sets
 * each new entry's mode explicitly after making it, since the umask can cut the mode asked for.
 * Folders below an account are opened step by step through descriptors, while the repair functions
 * look with lstat before they change a mode, so a link found there is left alone. Failures go to
 * the caller's error code, except in the throwing overload and in the tree walk, which stays
 * silent.
 */
#include "sync/db/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/unique_fd.h"

namespace zolvet::sync {
namespace fs = std::filesystem;
namespace {

// Reads errno, so it has to run before any other call that could overwrite it.
std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

// Climbs from dir to the nearest ancestor that exists, then creates downwards. With only /a
// present, /a/b/c collects /a/b/c and /a/b, and the reverse pass makes /a/b first.
void create_private_dirs(const fs::path& dir, std::error_code& ec) {
    ec.clear();
    std::vector<fs::path> missing;
    for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
        fs::file_status st = fs::status(p, ec);
        if (st.type() != fs::file_type::not_found) {
            // An ancestor that cannot be examined ends the call; one that exists ends the climb,
            // even if it is a file, which mkdir or the last check then reports.
            if (ec) return;
            break;
        }
        // status may leave ENOENT in ec for a missing path, which is the expected case here.
        ec.clear();
        missing.push_back(p);
        // The parent of the root is the root itself, so without this the climb would not end.
        if (p == p.parent_path()) break;
    }
    // Outermost first; mkdir's mode is cut by the umask, chmod is not.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), kPrivateDirMode) != 0) {
            // A trailing slash also leads here: "a/b/" and "a/b" are both collected, and the
            // second mkdir finds the folder the first one made.
            if (errno == EEXIST && fs::is_directory(*it, ec)) continue;  // another thread made it
            ec = last_error();
            return;
        }
        if (::chmod(it->c_str(), kPrivateDirMode) != 0) {
            ec = last_error();
            return;
        }
    }
    // Catches a dir that was already there as a file, when nothing was missing and no mkdir ran.
    if (!fs::is_directory(dir, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
}

// Keeps a descriptor of the folder reached so far and resolves the next name against it, so
// swapping a folder already passed for a link cannot redirect the rest of the walk. On failure the
// result is empty and ec is set.
UniqueFd open_private_dirs_below(const fs::path& base, const fs::path& relative, MissingDirs missing,
                                 std::error_code& ec) {
    ec.clear();
    constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    UniqueFd dir{::open(base.c_str(), kDirFlags)};
    if (!dir && errno == ENOENT && missing == MissingDirs::Create) {
        create_private_dirs(base, ec);
        if (ec) return {};
        dir.reset(::open(base.c_str(), kDirFlags));
    }
    if (!dir) {
        ec = last_error();
        return {};
    }
    for (const fs::path& part : relative) {
        const std::string name = part.string();
        // An absolute path yields "/" first and a trailing slash yields an empty name, so "/ssh/"
        // opens the same folder as "ssh". An empty relative answers base itself.
        if (name.empty() || name == "." || name == "/") continue;
        // Going up could leave base, so it is refused even where the result would still lie
        // inside.
        if (name == "..") {
            ec = std::make_error_code(std::errc::invalid_argument);
            return {};
        }
        int fd = ::openat(dir.get(), name.c_str(), kDirFlags | O_NOFOLLOW);
        if (fd < 0 && errno == ENOENT && missing == MissingDirs::Create) {
            // EEXIST means another creator came first; the second open decides whether what it
            // made is a real folder.
            if (::mkdirat(dir.get(), name.c_str(), kPrivateDirMode) != 0 && errno != EEXIST) {
                ec = last_error();
                return {};
            }
            fd = ::openat(dir.get(), name.c_str(), kDirFlags | O_NOFOLLOW);
            // mkdir's mode is cut by the umask, fchmod's is not.
            if (fd >= 0 && ::fchmod(fd, kPrivateDirMode) != 0) {
                // The error is taken before close, which may change errno, and fd has no owner
                // yet.
                ec = last_error();
                ::close(fd);
                return {};
            }
        }
        if (fd < 0) {
            // A link opened with O_DIRECTORY and O_NOFOLLOW can fail with ENOTDIR just like a
            // file. The extra look tells them apart, because current_account_subdir refuses on
            // ELOOP alone; errno is saved first since fstatat may replace it.
            const int err = errno;
            struct stat st {};
            const bool link = ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
            ec = std::error_code(link ? ELOOP : err, std::generic_category());
            return {};
        }
        dir.reset(fd);
    }
    return dir;
}

void create_private_dirs(const fs::path& dir) {
    std::error_code ec;
    create_private_dirs(dir, ec);
    if (ec) throw fs::filesystem_error("cannot create folder", dir, ec);
}

// O_EXCL makes creation and the existence test one step. Whatever is there already, a link
// included, counts as success and keeps its mode.
void precreate_private_file(const fs::path& file, std::error_code& ec) {
    ec.clear();
    UniqueFd fd{::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode)};
    if (!fd) {
        if (errno != EEXIST) ec = last_error();
        return;
    }
    // A umask of 0277 would have left 0400, which the owner could not write.
    if (::fchmod(fd.get(), kPrivateFileMode) != 0) ec = last_error();
}

// Unlike make_dir_private, a missing path is an error here. Links and other non-regular files are
// left as they are without one.
void make_file_private(const fs::path& file, std::error_code& ec) {
    ec.clear();
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
        ec = last_error();
        return;
    }
    if (!S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) return;
    // Keeps the owner's bits alone: 0755 becomes 0700 and 0640 becomes 0600.
    if (::chmod(file.c_str(), st.st_mode & 0700) != 0) ec = last_error();
}

void make_dir_private(const fs::path& dir, std::error_code& ec) {
    ec.clear();
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) ec = last_error();
        return;
    }
    // The comparison covers the setuid, setgid and sticky bits too, so 02700 is also reset.
    if (!S_ISDIR(st.st_mode) || (st.st_mode & 07777) == kPrivateDirMode) return;
    if (::chmod(dir.c_str(), kPrivateDirMode) != 0) ec = last_error();
}

void tighten_private_tree(const fs::path& root) noexcept {
    std::error_code ec;
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    // A folder is opened for reading only after it was made ours.
    if ((st.st_mode & 07777) != kPrivateDirMode) (void)::chmod(root.c_str(), kPrivateDirMode);
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    // The iterator enters a folder on the increment after yielding it, so the body has already
    // given that folder its owner's read and search bits by then.
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::path& p = it->path();
        // An entry that vanished since it was listed is passed over and the walk goes on.
        if (::lstat(p.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if ((st.st_mode & 07777) != kPrivateDirMode) (void)::chmod(p.c_str(), kPrivateDirMode);
        } else if (S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
            (void)::chmod(p.c_str(), st.st_mode & 0700);
        }
    }
}

}  // namespace zolvet::sync
