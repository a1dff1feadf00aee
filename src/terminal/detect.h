// terminal_detect_programs: which of the interface's program names can be
// found, and how; a name that is a folder says so.
#pragma once

#include <string>
#include <vector>

#include "core/json.h"
#include "terminal/launch.h"

namespace zolvet::terminal {

inline constexpr std::size_t kMaxDetectedNames = 32;

// One {"name", "path", "via", "problem"?} entry for each of the first 32 names.
Json detect_programs(const std::vector<std::string>& names, const ProgramSearch& search);

}  // namespace zolvet::terminal
