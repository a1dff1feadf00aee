// Binds the known-hosts commands: ssh_known_hosts_list and ssh_host_key_respond.
#pragma once

namespace zolvet::lib {
class CommandRegistry;
}

namespace zolvet::ssh {
void register_known_hosts_commands(lib::CommandRegistry& commands);
}
