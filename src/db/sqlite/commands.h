// The SQLite client's commands: connect, disconnect, disconnect all, ping,
// query and query with context.
#pragma once

namespace zolvet::lib {
class App;
class CommandRegistry;
}  // namespace zolvet::lib

namespace zolvet::db_sqlite {

void register_sqlite_commands(lib::CommandRegistry& commands);

// At exit: every running statement is interrupted, so the runtime's
// shutdown does not wait for it.
void on_sqlite_exit(lib::App& app);

}  // namespace zolvet::db_sqlite
