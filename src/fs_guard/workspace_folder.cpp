/*
 * Decides whether a folder may become a workspace folder. The text is checked first; from then on
 * the canonical folder is judged, so a link is treated as the folder it leads to. The order of the
 * checks settles which refusal is thrown when several apply.
 */
#include <system_error>

#include "core/ascii.h"
#include "core/error.h"
#include "fs_guard/fs_guard.h"

namespace zolvet::fs_guard {
namespace {

constexpr std::string_view kNotAbsolute = "workspace_scope_refused: the folder path must be absolute, without \"..\"";
constexpr std::string_view kRoot = "workspace_scope_refused: a drive or filesystem root cannot be a workspace folder";
constexpr std::string_view kHome =
    "workspace_scope_refused: the home folder (or a folder containing it) cannot be a workspace folder";
constexpr std::string_view kHidden =
    "workspace_scope_refused: a hidden or application folder in your home (.ssh, AppData, Library, ...) cannot be a "
    "workspace folder";
constexpr std::string_view kOwnData = "workspace_scope_refused: Zolvet's own data folder cannot be a workspace folder";

// A first-level folder of the home that holds settings or secrets: hidden
// ones, and the application folders other systems keep there.
bool is_hidden_or_application_name(std::string_view name) {
    return (!name.empty() && name.front() == '.') || ascii_iequals(name, "appdata") ||
           ascii_iequals(name, "library");
}

}  // namespace

path check_workspace_folder(std::string_view text, const std::optional<path>& home, const std::vector<path>& own_dirs) {
    namespace fs = std::filesystem;
    refuse_nul_in_path(text);
    if (text.empty() || text.front() != '/' || has_parent_reference(text)) throw Error(std::string(kNotAbsolute));

    std::error_code ec;
    path folder = fs::canonical(path(std::string(text)), ec);
    if (ec) throw Error("Path is not a directory: " + std::string(text) + " (" + ec.message() + ")");
    if (!fs::is_directory(folder, ec)) throw Error("Path is not a directory: " + std::string(text));
    // "/" has the single component "/", while "/srv" has two.
    if (comparison_components(folder).size() <= 1) throw Error(std::string(kRoot));

    if (home) {
        path home_dir = fs::canonical(*home, ec);
        // A home that cannot be resolved is still compared, in the form given.
        if (ec) home_dir = *home;
        // A path is within itself, so with the home "/home/u" this refuses "/home/u" as well as
        // "/home".
        if (path_is_within(home_dir, folder)) throw Error(std::string(kHome));
        if (path_is_within(folder, home_dir)) {
            // The home "/home/u" has three components, so index 3 is the first name below it:
            // "/home/u/.ssh/keys" is refused for ".ssh", while "/home/u/work/.cache" passes. The
            // size test keeps the index in range.
            auto folder_parts = comparison_components(folder);
            auto home_parts = comparison_components(home_dir);
            // Only the first level below the home is examined.
            if (folder_parts.size() > home_parts.size() &&
                is_hidden_or_application_name(folder_parts[home_parts.size()])) {
                throw Error(std::string(kHidden));
            }
        }
    }
    for (const auto& own : own_dirs) {
        // Both directions matter: the folder is later opened with everything below it, so a parent
        // of an own folder would expose that one too.
        if (path_is_within(folder, own) || path_is_within(own, folder)) throw Error(std::string(kOwnData));
    }
    return folder;
}

}  // namespace zolvet::fs_guard
