// Confinement of paths named by the interface to one folder. Linux file
// systems are case-sensitive, so components are compared byte for byte.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace zolvet::http {

// True when `root` has components and they lead the components of `path`.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& root);

// The canonical path of an existing regular file inside `root`; nullopt for a
// path that does not exist but lies inside it. Throws "Temp dir unavailable:
// ...", "Invalid path: ..." or "Path is outside the allowed temp directory".
std::optional<std::filesystem::path> check_temp_path(std::string_view text, const std::filesystem::path& root);

}  // namespace zolvet::http
