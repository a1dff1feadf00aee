// Binds the extension record, extension storage and task board commands.
#pragma once

namespace zolvet::lib {
class CommandRegistry;
}

namespace zolvet::sync {

void register_records_commands(lib::CommandRegistry& commands);

}  // namespace zolvet::sync
