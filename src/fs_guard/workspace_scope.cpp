/*
 * Collects the home and own folders, has the root path checked, and only then widens the
 * file-system scope, so a refused folder leaves it unchanged.
 */
#include "fs_guard/workspace_scope.h"

#include "core/error.h"
#include "fs_guard/fs_guard.h"
#include "generated/fs_scope.h"
#include "lib/app.h"

namespace zolvet::fs_guard {

Json register_workspace_scope(lib::App& app, std::string_view root_path) {
    std::optional<path> home = home_folder();
    std::vector<path> own = own_data_dirs(app);
    path folder = check_workspace_folder(root_path, home, own);

    auto scope = app.state<generated::FsScope>();
    // Errors from here on get the registration prefix; refusals thrown above keep their own text.
    try {
        if (!scope) throw Error("the file-system scope is not available");
        scope->allow_directory(folder, true);
        scope->allow_file(folder / ".gitignore");
    } catch (const Error& e) {
        throw Error("Failed to register workspace scope: " + e.text());
    }
    return nullptr;
}

}  // namespace zolvet::fs_guard
