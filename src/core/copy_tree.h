// Recursive copy of a folder that never follows symbolic links: a link is
// copied as a link, so a copy can never reach outside the tree it was given.
#pragma once

#include <filesystem>

namespace zolvet {

// Copies `from` (a folder) to `to`, creating `to` and its parents. Throws
// std::filesystem::filesystem_error on the first failure.
void copy_tree_no_follow(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace zolvet
