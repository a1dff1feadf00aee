#include "fs_guard/commands.h"

#include "fs_guard/workspace_scope.h"
#include "lib/app.h"

namespace zolvet::fs_guard {

void register_fs_guard_commands(lib::CommandRegistry& commands) {
    commands.bind("register_workspace_scope", [](lib::Invocation& in) {
        auto root_path = in.arg<std::string>("rootPath");
        return register_workspace_scope(in.app(), root_path);
    });
}

}  // namespace zolvet::fs_guard
