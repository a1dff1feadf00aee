// The commands on a saved database connection in the vault: save it with the
// password rule, read it back without its password, set or clear its
// password; and the load-and-check step they share with the vault-held
// connect. Each runs as a task; vault reads and writes go to the blocking pool.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/json.h"
#include "lib/dispatcher.h"
#include "vault/session/vault_state.h"

namespace zolvet::db_vault {

// The stored item, password included (it never leaves the core in this
// form). The read's errors pass unchanged ("vault_locked", "item not found",
// "vault task failed: <what>"), then "not_a_db_connection".
boost::asio::awaitable<Json> load_db_connection_item(lib::App& app, std::shared_ptr<vault::VaultState> state,
                                                     std::string id);

// The item's `data`, or null when it has none.
Json data_of(const Json& item);

boost::asio::awaitable<Json> vault_db_connection_save(lib::Invocation& in);
boost::asio::awaitable<Json> vault_db_connection_info(lib::Invocation& in);
boost::asio::awaitable<Json> vault_db_set_password(lib::Invocation& in);

}  // namespace zolvet::db_vault
