/*
 * Copies one folder level at a time, recursing into subfolders; an existing target is merged into,
 * with files of the same name overwritten.
 */
#include "core/copy_tree.h"

namespace zolvet {
namespace fs = std::filesystem;

void copy_tree_no_follow(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    for (const fs::directory_entry& entry : fs::directory_iterator(from)) {
        fs::path target = to / entry.path().filename();
        // Looks at the link itself; following it would make a linked folder recurse outside the
        // tree.
        fs::file_status st = entry.symlink_status();
        if (fs::is_symlink(st)) {
            fs::copy_symlink(entry.path(), target);
        } else if (fs::is_directory(st)) {
            copy_tree_no_follow(entry.path(), target);
        } else if (fs::is_regular_file(st)) {
            fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing);
        }
        // Sockets, FIFOs and devices are not data worth keeping; skip them.
    }
}

}  // namespace zolvet
