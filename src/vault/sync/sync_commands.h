// The vault sync commands that need the vault session: the status (the key
// is copied under the session lock, which is released before the database
// is read) and the migrate request.
#pragma once

namespace zolvet::lib {
class CommandRegistry;
}

namespace zolvet::vault {

void register_vault_sync_commands(lib::CommandRegistry& commands);

}  // namespace zolvet::vault
