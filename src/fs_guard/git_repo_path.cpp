#include <system_error>

#include "core/error.h"
#include "fs_guard/fs_guard.h"
#include "fs_guard/resolve.h"

namespace zolvet::fs_guard {
namespace {

constexpr std::string_view kRefused =
    "git_path_refused: git only works on Zolvet's own repository folders (workspace and scope mirrors)";
constexpr std::string_view kUnresolved = "git_path_refused: the folder cannot be resolved";

}  // namespace

path check_git_repo_path(std::string_view text, const path& local_data_root) {
    namespace fs = std::filesystem;
    refuse_nul_in_path(text);
    if (text.empty() || text.front() != '/' || has_parent_reference(text)) throw Error(std::string(kRefused));

    // A mirror folder that does not exist yet still resolves, through the
    // nearest folder above it that does.
    std::optional<path> resolved = resolve_through_existing_ancestor(path(std::string(text)));
    if (!resolved) throw Error(std::string(kUnresolved));

    std::error_code ec;
    path root = fs::canonical(local_data_root, ec);
    if (ec) root = local_data_root;
    if (!path_is_within(*resolved, root)) throw Error(std::string(kRefused));

    // Exactly users/<account>/{workspace-mirror|scope-mirror}/<name> below
    // the root, compared as written: the folders the program creates.
    auto parts = comparison_components(*resolved);
    auto root_parts = comparison_components(root);
    if (parts.size() != root_parts.size() + 4) throw Error(std::string(kRefused));
    const auto& users = parts[root_parts.size()];
    const auto& mirror = parts[root_parts.size() + 2];
    if (users != "users" || (mirror != "workspace-mirror" && mirror != "scope-mirror")) {
        throw Error(std::string(kRefused));
    }
    return *resolved;
}

}  // namespace zolvet::fs_guard
