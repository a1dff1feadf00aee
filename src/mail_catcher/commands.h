// Binds the mail catcher's eleven commands.
#pragma once

namespace zolvet::lib {
class CommandRegistry;
}

namespace zolvet::mail_catcher {

void register_mail_catcher_commands(lib::CommandRegistry& commands);

}  // namespace zolvet::mail_catcher
