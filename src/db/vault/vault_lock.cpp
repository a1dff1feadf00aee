#include "db/vault/vault_lock.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/runtime.h"
#include "lib/app.h"
#include "vault/session/lock_hooks.h"

namespace zolvet::db_vault {
namespace {

struct Noted {
    std::string key;
    std::weak_ptr<db_mysql::MysqlPool> mysql;
    std::weak_ptr<db_postgres::PostgresPool> postgres;
};

struct VaultPools {
    std::mutex mu;  // guards noted
    std::vector<Noted> noted;
    std::atomic<std::uint64_t> locks{0};
    std::atomic<lib::App*> app{nullptr};
};

VaultPools& vault_pools() {
    static VaultPools* pools = new VaultPools();
    return *pools;
}

// Closing waits for connections in use to come back: never on the thread
// that locked the vault.
template <class Handle>
void close_later(Handle pool) {
    lib::App* app = vault_pools().app.load();
    if (!app) {
        pool->close();
        return;
    }
    // A query still running keeps its connection until it ends: the close
    // waits for it as a coroutine, holding no thread of the shared pool.
    app->runtime().spawn_coroutine(
        [](Handle closing) -> boost::asio::awaitable<void> { co_await closing->async_close(); }(std::move(pool)));
}

// Takes the noted pool out of its registry while its key still holds it;
// true when it went.
bool retire(const Noted& n) {
    const std::string reason(kLockedPoolText);
    if (auto pool = n.mysql.lock()) {
        if (auto gone = db_mysql::mysql_pools().retire(n.key, pool, reason)) {
            close_later(std::move(*gone));
            return true;
        }
    }
    if (auto pool = n.postgres.lock()) {
        if (auto gone = db_postgres::postgres_pools().retire(n.key, pool, reason)) {
            close_later(std::move(*gone));
            return true;
        }
    }
    return false;
}

void note(Noted entry, std::uint64_t lock_count) {
    VaultPools& v = vault_pools();
    {
        std::lock_guard lock(v.mu);
        // A lock between the vault's read and here: the pool holds a secret
        // of a vault that is locked now, and is not kept.
        if (v.locks.load() == lock_count) {
            // Entries of pools gone since (disconnected, replaced) go here.
            std::erase_if(v.noted, [&](const Noted& n) {
                return n.key == entry.key || (n.mysql.expired() && n.postgres.expired());
            });
            v.noted.push_back(std::move(entry));
            return;
        }
    }
    retire(entry);
}

}  // namespace

std::uint64_t vault_lock_count() { return vault_pools().locks.load(); }

void watch_vault_pools(lib::App& app) {
    VaultPools& v = vault_pools();
    v.app = &app;
    static std::once_flag once;
    std::call_once(once, [] { vault::add_vault_lock_hook("db_vault", [] { end_vault_pools(); }); });
}

void note_vault_pool(const std::string& key, const db_mysql::MysqlPoolHandle& pool, std::uint64_t lock_count) {
    note(Noted{key, pool, {}}, lock_count);
}

void note_vault_pool(const std::string& key, const db_postgres::PostgresPoolHandle& pool, std::uint64_t lock_count) {
    note(Noted{key, {}, pool}, lock_count);
}

void end_vault_pools() {
    VaultPools& v = vault_pools();
    std::vector<Noted> ending;
    {
        std::lock_guard lock(v.mu);
        ++v.locks;
        ending.swap(v.noted);
    }
    std::size_t closed = 0;
    for (const Noted& n : ending) closed += retire(n) ? 1 : 0;
    if (closed > 0) log::info("zolvet::db_vault", "db_vault: closed {} connection(s) at the vault's lock", closed);
}

}  // namespace zolvet::db_vault
