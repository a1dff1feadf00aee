// Binds the chat message cache commands (load, reconcile, delete, clear,
// sweep).
#pragma once

namespace zolvet::lib {
class CommandRegistry;
}

namespace zolvet::sync {

void register_chat_cache_commands(lib::CommandRegistry& commands);

}  // namespace zolvet::sync
