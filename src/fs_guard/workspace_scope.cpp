#include "fs_guard/workspace_scope.h"

#include <algorithm>

#include "core/error.h"
#include "fs_guard/fs_guard.h"
#include "lib/app.h"

namespace zolvet::fs_guard {

void WorkspaceScopes::allow_directory(const std::filesystem::path& dir, bool recursive) {
    add({dir, recursive, false});
}

void WorkspaceScopes::allow_file(const std::filesystem::path& file) { add({file, false, true}); }

std::vector<WorkspaceScopes::Entry> WorkspaceScopes::entries() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
}

void WorkspaceScopes::add(Entry entry) {
    if (!entry.path.is_absolute()) throw Error("path must be absolute: " + entry.path.native());
    std::lock_guard<std::mutex> lock(mu_);
    if (std::find(entries_.begin(), entries_.end(), entry) == entries_.end()) entries_.push_back(std::move(entry));
}

Json register_workspace_scope(lib::App& app, std::string_view root_path) {
    std::optional<path> home = home_folder();
    std::vector<path> own = own_data_dirs(app);
    path folder = check_workspace_folder(root_path, home, own);

    auto scopes = app.state<WorkspaceScopes>();
    try {
        if (!scopes) throw Error("the file-system scope is not available");
        scopes->allow_directory(folder, true);
        scopes->allow_file(folder / ".gitignore");
    } catch (const Error& e) {
        throw Error("Failed to register workspace scope: " + e.text());
    }
    return nullptr;
}

}  // namespace zolvet::fs_guard
