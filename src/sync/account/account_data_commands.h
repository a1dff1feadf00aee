// The account folder commands: where the open account keeps its files, its
// local git histories, and emptying an account's folder at sign-out. All
// three are synchronous: they run on the command-dispatch thread, the purge
// until its table purge and VACUUM are done.
#pragma once

namespace zolvet::lib {
class CommandRegistry;
}

namespace zolvet::sync {

void register_account_data_commands(lib::CommandRegistry& commands);

}  // namespace zolvet::sync
