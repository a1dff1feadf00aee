// Binds vault_export_data and vault_export_unseal. Both put their work on
// the blocking pool; passwords arrive as SecretText and are wiped whatever
// the outcome.
#pragma once

namespace zolvet::lib {
class CommandRegistry;
}

namespace zolvet::vault {

void register_vault_export_commands(lib::CommandRegistry& commands);

}  // namespace zolvet::vault
