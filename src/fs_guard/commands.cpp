/*
 * Ties the command name to a handler that reads rootPath as a LocalPath and returns the answer of
 * the scope registration.
 */
#include "fs_guard/commands.h"

#include "fs_guard/workspace_scope.h"
#include "lib/app.h"
#include "lib/path_arg.h"

namespace zolvet::fs_guard {

void register_fs_guard_commands(lib::CommandRegistry& commands) {
    commands.bind("register_workspace_scope", [](lib::Invocation& in) {
        std::string root_path = in.arg<lib::LocalPath>("rootPath");
        return register_workspace_scope(in.app(), root_path);
    });
}

}  // namespace zolvet::fs_guard
