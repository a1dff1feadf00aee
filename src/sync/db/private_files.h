// The account data under <data>/users is the user's own: its folders are
// 0700 and its files 0600 whatever the umask, so no other local user can
// list or read an account's database, backups or extension files. Every
// creator under users/ goes through these helpers; the boot open tightens
// what older versions (or other writers) left more open. Stateless; any
// thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <system_error>

#include "core/unique_fd.h"

namespace zolvet::sync {

inline constexpr mode_t kPrivateDirMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

// Creates `dir` with its missing parents; each folder it creates gets
// exactly 0700. An existing folder is fine and left as it is.
void create_private_dirs(const std::filesystem::path& dir, std::error_code& ec);
// Throws std::filesystem::filesystem_error.
void create_private_dirs(const std::filesystem::path& dir);

// Our folders below the account folder: `relative` is opened one name at a
// time below `base` with O_NOFOLLOW, so a link (or anything but a folder)
// where a folder of ours belongs fails with ELOOP (ENOTDIR for a file) and
// is never followed. With MissingDirs::Create a missing folder is made
// 0700; with MissingDirs::Fail it fails with ENOENT. `base` itself (the
// account folder) may be reached through links. Answers the last folder.
enum class MissingDirs { Create, Fail };
UniqueFd open_private_dirs_below(const std::filesystem::path& base, const std::filesystem::path& relative,
                                 MissingDirs missing, std::error_code& ec);

// Creates `file` empty with exactly 0600 unless something is there already,
// so that a library that creates the file itself (SQLite) finds it private.
void precreate_private_file(const std::filesystem::path& file, std::error_code& ec);

// Drops the group and other bits of a file we copied or had written.
void make_file_private(const std::filesystem::path& file, std::error_code& ec);

// Gives an existing folder (not a link) exactly 0700; a missing one is left
// missing without an error.
void make_dir_private(const std::filesystem::path& dir, std::error_code& ec);

// Walks `root` without following links: folders become 0700, regular files
// lose their group and other bits (0644 becomes 0600; an owner's execute
// bit stays). Folders it may not read are skipped, and any other failure
// ends the walk quietly: the next boot tries again.
void tighten_private_tree(const std::filesystem::path& root) noexcept;

}  // namespace zolvet::sync
