#include "core/c_text.h"
#include "core/error.h"
#include "core/white_space.h"
#include "fs_guard/fs_guard.h"

namespace zolvet::fs_guard {

std::string checked_file_name(std::string_view name) {
    std::string_view trimmed = trim_white_space(name);
    bool valid = !trimmed.empty() && trimmed.size() <= 128 && trimmed.find('/') == std::string_view::npos &&
                 trimmed.find('\\') == std::string_view::npos &&
                 !holds_nul(trimmed) && trimmed != "." && trimmed != "..";
    // A letter and a colon start a drive prefix on Windows; refusing it here
    // too gives the interface the same answer on every platform.
    bool drive_prefix = trimmed.size() >= 2 && trimmed[1] == ':' &&
                        ((trimmed[0] >= 'A' && trimmed[0] <= 'Z') || (trimmed[0] >= 'a' && trimmed[0] <= 'z'));
    if (!valid || drive_prefix) throw Error("Invalid script name");
    return std::string(trimmed);
}

}  // namespace zolvet::fs_guard
