// The MySQL client's commands: connect, disconnect, disconnect all, ping,
// query, query with context and the transactional batch.
#pragma once

namespace zolvet::lib {
class CommandRegistry;
}  // namespace zolvet::lib

namespace zolvet::db_mysql {

// Also hands db_stop_query its server-side cancel for MySQL queries.
void register_mysql_commands(lib::CommandRegistry& commands);

}  // namespace zolvet::db_mysql
