// The first check of every path guard: a path holding a NUL byte is refused
// (see core/nul_path.h). Header-only, so that the file-system plugin, which
// the guard library itself links, refuses such a path with the same words.
#pragma once

#include "core/nul_path.h"

namespace zolvet::fs_guard {

using zolvet::kNulInPath;
using zolvet::refuse_nul_in_path;

}  // namespace zolvet::fs_guard
