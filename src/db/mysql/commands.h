// The MySQL client's commands: connect, disconnect, disconnect all, ping,
// query, query with context and the transactional batch.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "db/common/server_config.h"

namespace zolvet::lib {
class App;
class CommandRegistry;
}  // namespace zolvet::lib

namespace zolvet::db_mysql {

// Also hands db_stop_query its server-side cancel for MySQL queries.
void register_mysql_commands(lib::CommandRegistry& commands);

// Opens a pool for `config` as db_mysql_connect does (TLS mode parsed first,
// its message unchanged), waits for its first connection (10 s), then
// replaces the registry entry `pool_key`, closing the old pool after removing
// it. Throws Error with the client's text through tls_error_hint; a failure
// registers nothing.
boost::asio::awaitable<void> connect_and_register(lib::App& app, std::string pool_key, db_common::ServerConfig config);

}  // namespace zolvet::db_mysql
