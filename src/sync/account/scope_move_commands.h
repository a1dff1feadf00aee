// Binds the on-device board moves between the personal and a team scope,
// the team board's pending count, and the signed-out scope's migration into
// the signed-in account.
#pragma once

namespace zolvet::lib {
class CommandRegistry;
}

namespace zolvet::sync {

void register_scope_move_commands(lib::CommandRegistry& commands);

}  // namespace zolvet::sync
