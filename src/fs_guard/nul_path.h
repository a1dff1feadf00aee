// The first check of every path guard: a path holding a NUL byte names one
// file to us and another to the system, whose calls stop reading at the NUL
// ("report.eml\0.txt" would write "report.eml"). Header-only, so that the
// file-system plugin, which the guard library itself links, refuses such a
// path with the same words.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace zolvet::fs_guard {

inline constexpr std::string_view kNulInPath = "path must not contain a NUL character";

// Throws zolvet::Error(kNulInPath) when `text` holds a NUL byte.
inline void refuse_nul_in_path(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) throw Error(std::string(kNulInPath));
}

}  // namespace zolvet::fs_guard
