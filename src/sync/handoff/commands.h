// The device hand-off's commands: the offer's status, declining it, the
// interface's note of a workspace it adopted itself, and accepting.
#pragma once

namespace zolvet::lib {
class CommandRegistry;
}

namespace zolvet::handoff {

void register_handoff_commands(lib::CommandRegistry& commands);

}  // namespace zolvet::handoff
