// The commands of vault-held database connections: saving a connection as a
// vault item, reading it back without its password, setting or clearing its
// password, and connecting the DB Manager's MySQL or Postgres pools with the
// password that stays in the vault.
#pragma once

namespace zolvet::lib {
class CommandRegistry;
}  // namespace zolvet::lib

namespace zolvet::db_vault {

void register_db_vault_commands(lib::CommandRegistry& commands);

}  // namespace zolvet::db_vault
