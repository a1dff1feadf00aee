// Hands a folder to the desktop's default handler for folders (the file
// manager) and waits until the launcher has handed it over.
#pragma once

#include <filesystem>

namespace zolvet::platform {

// Runs `xdg-open <folder>` as an argument vector (never through a shell).
// Throws zolvet::Error with the reason when the launcher cannot be started or
// ends with a failure status.
void open_folder(const std::filesystem::path& folder);

}  // namespace zolvet::platform
