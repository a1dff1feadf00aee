// The program's fixed identity, shared by the generated context, the user
// agent and the application folders.
#pragma once

#include <string_view>

namespace zolvet {

inline constexpr std::string_view kProductName = "Zolvet";
inline constexpr std::string_view kAppVersion = "1.1.3";
inline constexpr std::string_view kAppIdentifier = "com.zolvet.app";

}  // namespace zolvet
