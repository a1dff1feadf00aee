// db_connect_vault: the DB Manager's connect whose password stays in the
// vault. It reads the connection's vault item on the blocking pool, opens
// the engine's pool with the item's server and password, and registers it
// under the same key as the engine's own connect command.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/json.h"
#include "lib/dispatcher.h"

namespace zolvet::db_vault {

// Only this extension connects with passwords from the vault.
inline constexpr std::string_view kDbManagerId = "com.zolvet.db-manager";

boost::asio::awaitable<Json> db_connect_vault(lib::Invocation& in);

}  // namespace zolvet::db_vault
