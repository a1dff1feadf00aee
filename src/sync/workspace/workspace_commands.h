// Binds the workspace store's commands (snapshots, device preferences, the
// legacy import, the git mirror's outbox position).
#pragma once

namespace zolvet::lib {
class CommandRegistry;
}

namespace zolvet::sync {

void register_workspace_commands(lib::CommandRegistry& commands);

}  // namespace zolvet::sync
