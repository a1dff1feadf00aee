// What the database clients' pool commands share: disconnecting one key or
// every key of an extension, and (servers) opening a pool and putting it in
// the registry in place of the old one. Connections open and close on the
// database workers, and the wait of a close for the connections in use
// holds no thread: a silent or slow server never takes the shared blocking
// pool.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

namespace zolvet::db_common {

// Removes the pool of `key` and closes it.
template <class Pools>
boost::asio::awaitable<void> disconnect_pool(Pools& pools, const std::string& key) {
    if (auto old = pools.remove(key)) co_await (*old)->async_close();
}

// Every pool of the extension, one after the other, never at the same time.
template <class Pools>
boost::asio::awaitable<void> disconnect_extension_pools(Pools& pools, const std::string& extension_id) {
    for (const auto& key : pools.keys_with_prefix(extension_id + ":")) {
        if (auto old = pools.remove(key)) co_await (*old)->async_close();
    }
}

// `pool` opens its first connection before anything else: a failed connect
// leaves the old pool registered. The old pool is then removed and closed,
// and the new one inserted; a pool another connect inserted meanwhile is
// released without waiting.
template <class Pools, class Handle>
boost::asio::awaitable<void> open_and_register(Pools& pools, const std::string& pool_key, Handle pool) {
    co_await pool->async_open_first();
    if (auto old = pools.remove(pool_key)) co_await (*old)->async_close();
    pools.insert(pool_key, pool);
}

}  // namespace zolvet::db_common
