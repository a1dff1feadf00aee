/*
 * Binds each command name to its handler; the strings are the lookup names, so renaming a function
 * must leave its string alone for existing callers.
 */
#include "db/vault/commands.h"

#include "db/vault/item_commands.h"
#include "db/vault/vault_connect.h"
#include "lib/dispatcher.h"

namespace zolvet::db_vault {

void register_db_vault_commands(lib::CommandRegistry& commands) {
    commands.bind("vault_db_connection_save", &vault_db_connection_save);
    commands.bind("vault_db_connection_info", &vault_db_connection_info);
    commands.bind("vault_db_set_password", &vault_db_set_password);
    commands.bind("db_connect_vault", &db_connect_vault);
}

}  // namespace zolvet::db_vault
