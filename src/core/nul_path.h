// A path holding a NUL byte names one file to us and another to the system,
// whose calls stop reading at the NUL ("report.eml\0.txt" would write
// "report.eml"). Every path a command takes is refused here, with one text:
// by the argument reader's path kind (lib::LocalPath), by the path guards,
// and by the file-system plugin's scope. The rule is the C-string owner's
// (core/c_text.h).
#pragma once

#include <string>
#include <string_view>

#include "core/c_text.h"

namespace zolvet {

inline constexpr std::string_view kNulInPath = "path must not contain a NUL character";

// Throws zolvet::Error(kNulInPath) when `text` holds a NUL byte.
inline void refuse_nul_in_path(std::string_view text) { refuse_nul(text, "path"); }

}  // namespace zolvet
