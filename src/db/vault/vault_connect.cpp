/*
 * Opens a MySQL or Postgres pool for the DB Manager, filling in the password from the vault when
 * the caller's config has none. The settings are merged, decoded for the chosen engine and given
 * to that engine's own connect step, which registers the pool under a key. A pool that used the
 * vault's password is then noted with the lock count taken before the vault was read, which ties
 * its life to the vault staying unlocked.
 */
#include "db/vault/vault_connect.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/error.h"
#include "db/common/pool_registry.h"
#include "db/common/server_config.h"
#include "db/mysql/commands.h"
#include "db/postgres/commands.h"
#include "db/vault/connection_item.h"
#include "db/vault/item_commands.h"
#include "db/vault/vault_lock.h"
#include "lib/app.h"
#include "vault/session/vault_state.h"

namespace zolvet::db_vault {
namespace {

using boost::asio::awaitable;

// The password's text in a JSON copy is overwritten once it has been used.
void wipe_password(Json& object) {
    if (!object.is_object()) return;
    auto it = object.find("password");
    if (it != object.end()) lib::wipe_json_string(*it);
}

// Gives settings that cannot be decoded the same "invalid connection" wording as a failed save.
db_common::ServerConfig decode_connection(const Json& config, db_common::ServerEngine engine) {
    try {
        return db_common::read_server_config(config, engine);
    } catch (const lib::DecodeFailure& e) {
        throw Error(fmt::format("invalid connection: {}", e.what()));
    }
}

}  // namespace

awaitable<Json> db_connect_vault(lib::Invocation& in) {
    auto state = in.state<vault::VaultState>("state");
    auto extension_id = in.arg<std::string>("extensionId");
    auto conn_id = in.arg<std::string>("connId");
    auto engine = in.arg<std::string>("engine");
    Json config = in.arg<Json>("config");
    lib::App& app = in.app();

    // Comes before any vault read, so another extension learns nothing about stored items.
    if (extension_id != kDbManagerId) throw Error("vault connections belong to the DB Manager");
    // Settings that carry their own password are used as they stand: the
    // vault is not read, so its lock does not matter. A pool opened with the
    // vault's password ends at its lock.
    std::optional<std::uint64_t> from_vault;
    // A config that is not an object also enters here, and db_vault_item_to_config then refuses
    // it.
    if (!config.is_object() || !config.contains("password")) {
        watch_vault_pools(app);
        // Must be read before the load suspends. If it is 4 here and the vault locks during the
        // connect, the count becomes 5, and note_vault_pool sees the mismatch and retires the new
        // pool.
        from_vault = vault_lock_count();
        Json item = co_await load_db_connection_item(app, state, conn_id);
        Json data = data_of(item);
        config = db_vault_item_to_config(config, data);
        // `data` is a separate copy of the item's data, so each holds the password text and each
        // is wiped.
        wipe_password(data);
        wipe_password(item["data"]);
    }
    std::string key = db_common::connection_key(extension_id, conn_id);
    if (engine == "mysql") {
        db_common::ServerConfig settings = decode_connection(config, db_common::ServerEngine::Mysql);
        wipe_password(config);
        co_await db_mysql::connect_and_register(app, key, std::move(settings));
        // The pool is looked up again because connecting returns no handle here. If the key no
        // longer holds one, there is nothing to note; without from_vault the pool is left to
        // outlive a lock.
        if (auto pool = db_mysql::mysql_pools().lookup(key); pool && from_vault) {
            note_vault_pool(key, *pool, *from_vault);
        }
    } else if (engine == "postgres") {
        db_common::ServerConfig settings = decode_connection(config, db_common::ServerEngine::Postgres);
        wipe_password(config);
        co_await db_postgres::connect_and_register(app, key, std::move(settings));
        if (auto pool = db_postgres::postgres_pools().lookup(key); pool && from_vault) {
            note_vault_pool(key, *pool, *from_vault);
        }
    } else {
        throw Error(fmt::format("unsupported engine for a vault connection: {}", engine));
    }
    co_return nullptr;
}

}  // namespace zolvet::db_vault
