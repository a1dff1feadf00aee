// The pools that db_connect_vault opened with a password read from the
// vault, and their end at the vault's lock: each such pool is taken out of
// its registry and closed (its settings, and the client connections that
// copied the password, are freed with it), and its key answers
// kLockedPoolText until it is connected again. Any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "db/mysql/connection.h"
#include "db/postgres/connection.h"

namespace zolvet::lib {
class App;
}

namespace zolvet::db_vault {

inline constexpr std::string_view kLockedPoolText =
    "The vault was locked, so this connection was closed. Connect again to use it.";

// How many locks have ended vault pools so far: read before the vault is,
// and given to note_vault_pool, so that a connect that read the vault before
// a lock and registered after it does not keep its pool.
std::uint64_t vault_lock_count();

// Installs the lock step (once; `app` runs the closes).
void watch_vault_pools(lib::App& app);

// Notes the pool now registered under `key` as opened with the vault's
// secret; retires it at once when a lock came since `lock_count`.
void note_vault_pool(const std::string& key, const db_mysql::MysqlPoolHandle& pool, std::uint64_t lock_count);
void note_vault_pool(const std::string& key, const db_postgres::PostgresPoolHandle& pool, std::uint64_t lock_count);

// The lock step itself: retires every noted pool that its key still holds.
void end_vault_pools();

}  // namespace zolvet::db_vault
