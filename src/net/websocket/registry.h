// ws_connection_registry: the connection that owns each id, so ws_send and
// ws_close (main thread) can reach it. Locked only to insert, look up or
// remove one entry; never across a wait.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/websocket/connection.h"

namespace zolvet::ws_client {

// Generations start at 1 and identify one ws_connect call.
std::uint64_t next_generation();

// Makes `connection` the owner of its id; the connection that owned it
// before is told to close. Throws Error when the registry is poisoned.
void register_connection(std::shared_ptr<Connection> connection);

// Queues `command` on the connection that owns `id`; false when there is
// none, it has finished, or the registry is poisoned.
bool post_to_connection(std::string_view id, WsCommand command);

// Removes the entry of `id` only while it still holds `generation`: a newer
// connection under the same id keeps its entry.
void unregister_connection(const std::string& id, std::uint64_t generation);

}  // namespace zolvet::ws_client
