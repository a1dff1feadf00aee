#include "core/error.h"
#include "core/white_space.h"
#include "fs_guard/fs_guard.h"

namespace zolvet::fs_guard {

std::string checked_file_name(std::string_view name) {
    std::string_view trimmed = trim_white_space(name);
    bool valid = !trimmed.empty() && trimmed.size() <= 128 && trimmed.find('/') == std::string_view::npos &&
                 trimmed.find('\\') == std::string_view::npos &&
                 trimmed.find('\0') == std::string_view::npos && trimmed != "." && trimmed != "..";
    if (!valid) throw Error("Invalid script name");
    return std::string(trimmed);
}

}  // namespace zolvet::fs_guard
