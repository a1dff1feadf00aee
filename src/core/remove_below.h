// The one remover of files and folders below our own folders (the data
// folder, an account's folder, the cache). Any program of the user's may put
// a link where a folder of ours belongs; a delete by path would then act on
// whatever the link names. Here the folders on the way are opened one name at
// a time with O_NOFOLLOW below `base`, the last name is removed by unlinkat
// from its folder's descriptor, judged by itself (a link is removed as a
// link: what it points to is never touched), and a folder's contents are
// walked by descriptors, never by path. `base` itself may be reached through
// links: that is where the user keeps our folder. Stateless; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace zolvet {

// What a folder found at the last name gets.
enum class RemoveFolders {
    Never,         // EISDIR: only a file or a link is removed
    WithContents,  // the folder and everything below it
};

// Removes <base>/<relative>. True when something was removed; false, with
// `ec` clear, when nothing was there (nor a folder on the way). A link, or
// a file, where a folder on the way belongs fails with ELOOP (ENOTDIR) and
// removes nothing. A relative path that is empty, absolute or holds ".."
// fails with EINVAL. A failure inside a tree goes on with the rest and
// reports the first error.
bool remove_below(const std::filesystem::path& base, const std::filesystem::path& relative, RemoveFolders folders,
                  std::error_code& ec);

// remove_below for a path that must lie below `base` (compared lexically,
// after normalising both): `path` = <base>/<relative>. Anything else fails
// with EINVAL.
bool remove_path_below(const std::filesystem::path& base, const std::filesystem::path& path, RemoveFolders folders,
                       std::error_code& ec);

// A file (or a link, removed as itself) that lies directly in a folder of
// ours: remove_below(file.parent_path(), file.filename(), RemoveFolders::Never).
bool remove_file_of_ours(const std::filesystem::path& file, std::error_code& ec);

// The names in the folder <base>/<relative> (empty: `base` itself), opened
// like the folders on remove_below's way, without "." and "..". A missing
// folder answers an empty list with `ec` set to ENOENT.
std::vector<std::string> names_below(const std::filesystem::path& base, const std::filesystem::path& relative,
                                     std::error_code& ec);

}  // namespace zolvet
