// Asynchronous calls that change one piece of state take their turn in the
// order their lines were read. Each call runs as a task of its own, so a call
// read later often reaches a lock first: a switch to B then back to A left B
// open, an mcp_start then mcp_stop left the server running. Answers may
// still arrive in any order; the effects on one piece of state may not.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/async_lock.h"
#include "core/json.h"

namespace zolvet::lib {

enum class OrderedState : std::uint8_t {
    None,
    Account,     // the signed-in account, its database and token
    McpServer,   // the MCP server's life, token and settings
    Vault,       // the vault's lock and settings
    MailCatcher, // the mail catcher's life and settings
};

// The state a call's effects are ordered on; None for the rest. `args`
// matter where one form of a command asks the user first and another not.
OrderedState ordered_state_of(std::string_view command, const Json& args) noexcept;

// One first-come first-served lane per piece of state. A call takes its
// place when it is dispatched and holds the lane until it is answered.
class OrderedCalls {
public:
    AsyncLock& lane(OrderedState state) { return lanes_[static_cast<std::size_t>(state) - 1]; }

private:
    std::array<AsyncLock, 4> lanes_;
};

}  // namespace zolvet::lib
