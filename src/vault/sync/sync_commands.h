// The vault sync commands bound from the vault, which knows the session: the
// status (the key is copied under the session lock, released before the
// database is read), migrate, the pending count, delete everywhere, forget
// cloud and reconcile.
#pragma once

namespace zolvet::lib {
class CommandRegistry;
}

namespace zolvet::vault {

void register_vault_sync_commands(lib::CommandRegistry& commands);

}  // namespace zolvet::vault
