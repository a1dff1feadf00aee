// Which server a connection id of the terminal allow-list stands for, as the
// approval card shows it: name, host, user name and port, read from the
// vault item's plain index without opening any secret.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mcp/settings/allowlist.h"

namespace zolvet::lib {
class App;
}

namespace zolvet::mcp {

struct ConnectionTarget {
    std::string name;
    std::string host;      // never empty
    std::string username;  // empty when the index has none
    std::uint16_t port = 22;

    bool operator==(const ConnectionTarget&) const = default;
};

enum class ConnectionStatus {
    VaultLocked,          // locked, or its state cannot be read
    VaultUpdateRequired,  // locked, and its key block is newer than this build reads
    Unavailable,          // a team credential, or no usable SSH connection item of this id
};

using ConnectionLookup = std::variant<ConnectionTarget, ConnectionStatus>;

// Blocking. Takes the vault state's lock, then the account database's, one
// after the other, never both at once. Never fails: every problem is a status.
ConnectionLookup lookup_connection(lib::App& app, std::string_view connection_id);

// What the agent terminal tools ask of the application. Holds only the
// handle; every call reads the settings or the vault afresh.
class TerminalConnectionsHook {
public:
    explicit TerminalConnectionsHook(lib::App& app) : app_(&app) {}
    std::vector<AllowedConnection> allowed_connections() const;
    ConnectionLookup lookup(std::string_view connection_id) const { return lookup_connection(*app_, connection_id); }
    bool terminal_visible_tab() const;

private:
    lib::App* app_;
};

}  // namespace zolvet::mcp
