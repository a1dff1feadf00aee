// What the database clients' pool commands share: disconnecting one key or
// every key of an extension, and (servers) opening a pool and putting it in
// the registry in place of the old one. Each runs on the blocking pool,
// since closing waits for connections in use to come back.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "core/runtime.h"

namespace zolvet::db_common {

// Removes the pool of `key` and closes it with `close(pool)`.
template <class Pools, class Close>
boost::asio::awaitable<void> disconnect_pool(Runtime& runtime, std::string_view operation, Pools& pools,
                                             const std::string& key, Close close) {
    co_await runtime.blocking(operation, [&] {
        if (auto old = pools.remove(key)) close(*old);
    });
}

// Every pool of the extension, one after the other, never at the same time.
template <class Pools, class Close>
boost::asio::awaitable<void> disconnect_extension_pools(Runtime& runtime, std::string_view operation, Pools& pools,
                                                        const std::string& extension_id, Close close) {
    co_await runtime.blocking(operation, [&] {
        for (const auto& key : pools.keys_with_prefix(extension_id + ":")) {
            if (auto old = pools.remove(key)) close(*old);
        }
    });
}

// `make_pool()` builds the new pool, which opens its first connection before
// anything else: a failed connect leaves the old pool registered. The old
// pool is then removed and closed, and the new one inserted; a pool another
// connect inserted meanwhile is released without waiting.
template <class Pools, class MakePool>
boost::asio::awaitable<void> open_and_register(Runtime& runtime, std::string_view operation, Pools& pools,
                                               const std::string& pool_key, MakePool make_pool) {
    co_await runtime.blocking(operation, [&] {
        auto pool = make_pool();
        pool->open_first();
        if (auto old = pools.remove(pool_key)) (*old)->close();
        pools.insert(pool_key, pool);
    });
}

}  // namespace zolvet::db_common
