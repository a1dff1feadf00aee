// Who is signed in: sync_set_auth stores the cloud identity the scope tasks
// use and, when the signed-in account differs from the open database's,
// switches the account database. Also the engine's share of a device
// hand-off.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "sync/db/sync_db.h"

namespace zolvet::lib {
class App;
class CommandRegistry;
}  // namespace zolvet::lib

namespace zolvet::sync {

inline constexpr std::string_view kDbSwitchedEvent = "sync:db-switched";

// What an account switch asks of subsystems above the engine. Registered as
// a managed state by those subsystems; until one is, every step does
// nothing.
class AccountSwitchHooks {
public:
    virtual ~AccountSwitchHooks() = default;
    // Locks the vault before the database changes. Must drop the key
    // material even when the lock itself fails; throws Error on failure.
    virtual boost::asio::awaitable<void> lock_vault(lib::App&) { co_return; }
    // Closes every open tunnel (sign-out); failures are the hook's own.
    virtual void close_all_tunnels(lib::App&) {}
    // The program's own listener of "sync:db-switched" (the MCP restart).
    virtual void db_switched(lib::App&, const SyncTarget&) {}
};

// The account whose database should be open: none when signed out, else the
// call's userId, else the previous identity's user id, else the open
// database's account. Empty texts count as absent.
SyncTarget resolve_sync_target(bool signed_in, const std::optional<std::string>& user_id,
                               const std::optional<std::string>& previous_user_id, const SyncTarget& open_account);

// Locks the vault, stops every scope task and checkpoints the open
// database. Throws the accessor's texts.
boost::asio::awaitable<void> quiesce_for_handoff(lib::App& app);

void register_set_auth_command(lib::CommandRegistry& commands);

}  // namespace zolvet::sync
