// The update and extension-bundle commands.
#pragma once

namespace zolvet::lib {
class App;
class CommandRegistry;
}  // namespace zolvet::lib

namespace zolvet::updates {

void register_update_commands(lib::CommandRegistry& commands);

}  // namespace zolvet::updates
