/*
 * Decides whether a path may be acted on as a temp file, with three outcomes: the canonical path,
 * none when there is nothing to act on, or a thrown refusal.
 */
#include <system_error>

#include "core/error.h"
#include "fs_guard/fs_guard.h"

namespace zolvet::fs_guard {
namespace {

constexpr std::string_view kOutside = "Path is outside the allowed temp directory";

}  // namespace

std::optional<path> check_temp_path(std::string_view text, const path& temp_root) {
    namespace fs = std::filesystem;
    refuse_nul_in_path(text);
    std::error_code ec;
    path canonical_root = fs::canonical(temp_root, ec);
    if (ec) throw Error("Temp dir unavailable: " + ec.message());

    path given{std::string(text)};
    path canonical = fs::canonical(given, ec);
    // An empty path names nothing, as the system's own resolver says.
    if (text.empty()) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    if (!ec) {
        if (same_components(canonical, canonical_root)) throw Error(std::string(kOutside));
        std::error_code type_ec;
        // The error code keeps is_regular_file from throwing; a failed look-up counts as not
        // regular and is refused.
        if (path_is_within(canonical, canonical_root) && fs::is_regular_file(canonical, type_ec)) return canonical;
        throw Error(std::string(kOutside));
    }
    if (ec == std::errc::no_such_file_or_directory) {
        // A missing path can only be judged as text, and "/tmp/../etc/x" would match the root
        // "/tmp" by its first components.
        if (has_parent_reference(text)) throw Error(std::string(kOutside));
        // The root may itself be reached through a link, so the text may use either spelling of
        // it.
        if (path_is_within(given, temp_root) || path_is_within(given, canonical_root)) return std::nullopt;
        throw Error(std::string(kOutside));
    }
    throw Error("Invalid path: " + ec.message());
}

}  // namespace zolvet::fs_guard
