/*
 * Keeps one process-wide map from an id to the connection that owns it. Registering displaces an
 * older owner, posting copies the shared pointer out, and removal compares generations.
 * Connections are posted to, and displaced or removed ones released, only after the lock is gone.
 */
#include "net/websocket/registry.h"

#include <atomic>
#include <map>
#include <utility>

#include "core/error.h"
#include "core/poison.h"

namespace zolvet::ws_client {
namespace {

using Registry = std::map<std::string, std::shared_ptr<Connection>, std::less<>>;

Poisonable<Registry>& ws_connection_registry() {
    static Poisonable<Registry> registry("ws connection registry poisoned");
    return registry;
}

}  // namespace

std::uint64_t next_generation() {
    static std::atomic<std::uint64_t> counter{1};
    return counter.fetch_add(1);
}

void register_connection(std::shared_ptr<Connection> connection) {
    std::shared_ptr<Connection> older;
    {
        auto registry = ws_connection_registry().lock();
        // A new id first gets an empty pointer from operator[], so older stays null. std::move is
        // only a cast here: id() is read before exchange takes the pointer.
        older = std::exchange((*registry)[connection->id()], std::move(connection));
    }
    if (older) older->post({WsCommand::Kind::Close, {}});
}

bool post_to_connection(std::string_view id, WsCommand command) {
    // This copy keeps the connection alive if its entry is removed between the unlock and the
    // post.
    std::shared_ptr<Connection> connection;
    try {
        auto registry = ws_connection_registry().lock();
        auto it = registry->find(id);
        if (it == registry->end()) return false;
        connection = it->second;
    } catch (const Error&) {
        return false;  // poisoned: the command is dropped
    }
    return connection->post(std::move(command));
}

void unregister_connection(const std::string& id, std::uint64_t generation) {
    std::shared_ptr<Connection> removed;  // released after the lock
    try {
        auto registry = ws_connection_registry().lock();
        auto it = registry->find(id);
        // If generation 2 has replaced generation 1 under an id, the late removal for 1 finds 2
        // and leaves it in place.
        if (it != registry->end() && it->second->generation() == generation) {
            removed = std::move(it->second);
            registry->erase(it);
        }
    } catch (const Error&) {
        // A poisoned registry keeps its entries.
    }
}

}  // namespace zolvet::ws_client
