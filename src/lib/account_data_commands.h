// The account folder commands: where the open account keeps its files, its
// local git histories, and emptying an account's folder at sign-out.
#pragma once

namespace zolvet::lib {

class CommandRegistry;

void register_account_data_commands(CommandRegistry& commands);

}  // namespace zolvet::lib
