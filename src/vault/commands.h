// Binds the vault's session commands: status, unlock (with and without a
// secret), secret check, set-up (prepare and commit), master status, cancel,
// activity and lock. Every body runs its work on the blocking pool.
#pragma once

namespace zolvet::lib {
class CommandRegistry;
}

namespace zolvet::vault {

void register_vault_commands(lib::CommandRegistry& commands);

}  // namespace zolvet::vault
