// Registering a workspace folder: the folder the user picked for a workspace
// is checked and then opened, with everything below it and its .gitignore,
// to the interface's file-system plugin for the rest of the run. Nothing on
// disk is written. Runs on the main thread (a synchronous command).
#pragma once

#include <string_view>

#include "core/json.h"

namespace zolvet::lib {
class App;
}

namespace zolvet::fs_guard {

// Checks `root_path` with check_workspace_folder and adds the canonical
// folder (recursively) and its .gitignore to the file-system scope. Only the
// canonical form is added: the text as given could later be re-pointed by a
// link. Answers null; refusals and scope failures throw their exact texts.
Json register_workspace_scope(lib::App& app, std::string_view root_path);

}  // namespace zolvet::fs_guard
