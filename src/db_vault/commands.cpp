#include "db_vault/commands.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/error.h"
#include "db_common/pool_registry.h"
#include "db_common/server_config.h"
#include "db_mysql/commands.h"
#include "db_vault/connection_item.h"
#include "lib/app.h"
#include "sync/db/sync_db.h"
#include "vault/change_notify.h"
#include "vault/item_read.h"
#include "vault/item_write.h"
#include "vault/vault_state.h"

namespace zolvet::db_vault {
namespace {

using boost::asio::awaitable;
using vault::VaultState;

// Only the built-in DB Manager connects with passwords from the vault.
constexpr std::string_view kDbManagerId = "com.zolvet.db-manager";

// Vault reads and writes fail abnormally as "vault task failed: <what>".
constexpr std::string_view kVaultOperation = "vault";

// The stored item, password included (it never leaves the core in this
// form); the read's errors pass unchanged, then "not_a_db_connection".
awaitable<Json> load_db_connection_item(lib::App& app, std::shared_ptr<VaultState> state, std::string id) {
    Json item = co_await app.runtime().blocking(
        kVaultOperation, [&] { return vault::vault_get_item_task(*state, sync::sync_db_of(app), id); });
    check_db_connection_type(item);
    co_return item;
}

Json data_of(const Json& item) {
    auto it = item.find("data");
    return it == item.end() ? Json(nullptr) : *it;
}

// The validating write of vault_put_item, announced as it announces its writes.
awaitable<Json> write_item(lib::App& app, std::shared_ptr<VaultState> state, vault::PutItem item) {
    vault::check_put_item(item);
    Json envelope = co_await app.runtime().blocking(kVaultOperation, [&] {
        Json written = vault::put_item_blocking(*state, sync::sync_db_of(app), std::move(item));
        // Both locks are released here: the sync wake-up takes the database lock.
        vault::notify_vault_changed_value(app, written.value("id", Json(nullptr)), "put");
        return written;
    });
    co_return envelope;
}

std::optional<std::string> text_of(const std::optional<SecretText>& secret) {
    if (!secret) return std::nullopt;
    return std::string(secret->begin(), secret->end());
}

awaitable<Json> vault_db_connection_save(lib::Invocation& in) {
    auto state = in.state<VaultState>("state");
    Json item = in.arg<Json>("item");
    auto action = in.arg<PasswordAction>("passwordAction");
    std::optional<std::string> password = text_of(in.opt<SecretText>("password"));
    lib::App& app = in.app();

    std::optional<Json> stored_data;
    if (item.is_object()) {
        auto id = item.find("id");
        if (id != item.end() && id->is_string()) {
            Json stored = co_await load_db_connection_item(app, state, id->get<std::string>());
            stored_data = data_of(stored);
        }
    }
    Json data = Json::object();
    if (item.is_object() && item.contains("data")) data = item["data"];
    data = validate_db_connection_item(std::move(data), action, password, stored_data ? &*stored_data : nullptr);
    vault::PutItem record = decode_put_record(save_record(item, std::move(data)));
    co_return co_await write_item(app, state, std::move(record));
}

awaitable<Json> vault_db_connection_info(lib::Invocation& in) {
    auto state = in.state<VaultState>("state");
    auto id = in.arg<std::string>("id");
    Json item = co_await load_db_connection_item(in.app(), state, std::move(id));
    co_return db_vault_connection_public(std::move(item));
}

awaitable<Json> vault_db_set_password(lib::Invocation& in) {
    auto state = in.state<VaultState>("state");
    auto id = in.arg<std::string>("id");
    std::optional<std::string> password = text_of(in.opt<SecretText>("password"));
    lib::App& app = in.app();

    Json stored = co_await load_db_connection_item(app, state, id);
    PasswordAction action = password ? PasswordAction::Set : PasswordAction::Forget;
    Json data = validate_db_connection_item(data_of(stored), action, password, nullptr);
    vault::PutItem record = decode_put_record(set_password_record(id, stored, std::move(data)));
    co_return co_await write_item(app, state, std::move(record));
}

// The password's text in a JSON copy is overwritten once it has been used.
void wipe_password(Json& object) {
    if (!object.is_object()) return;
    auto it = object.find("password");
    if (it != object.end()) lib::wipe_json_string(*it);
}

db_common::ServerConfig decode_connection(const Json& config, db_common::ServerEngine engine) {
    try {
        return db_common::read_server_config(config, engine);
    } catch (const lib::DecodeFailure& e) {
        throw Error(fmt::format("invalid connection: {}", e.what()));
    }
}

// The Postgres client's connect-and-register goes here once the Postgres
// pools are in the tree; until then a vault-held Postgres connection is refused.
awaitable<void> connect_postgres(lib::App& app, std::string pool_key, db_common::ServerConfig config) {
    (void)app;
    (void)pool_key;
    (void)config;
    throw Error("unsupported engine for a vault connection: postgres");
    co_return;
}

awaitable<Json> db_connect_vault(lib::Invocation& in) {
    auto state = in.state<VaultState>("state");
    auto extension_id = in.arg<std::string>("extensionId");
    auto conn_id = in.arg<std::string>("connId");
    auto engine = in.arg<std::string>("engine");
    Json config = in.arg<Json>("config");
    lib::App& app = in.app();

    if (extension_id != kDbManagerId) throw Error("vault connections belong to the DB Manager");
    // Settings that carry their own password are used as they stand: the
    // vault is not read, so its lock does not matter.
    if (!config.is_object() || !config.contains("password")) {
        Json item = co_await load_db_connection_item(app, state, conn_id);
        Json data = data_of(item);
        config = db_vault_item_to_config(config, data);
        wipe_password(data);
        wipe_password(item["data"]);
    }
    std::string key = db_common::connection_key(extension_id, conn_id);
    if (engine == "mysql") {
        db_common::ServerConfig settings = decode_connection(config, db_common::ServerEngine::Mysql);
        wipe_password(config);
        co_await db_mysql::connect_and_register(app, std::move(key), std::move(settings));
    } else if (engine == "postgres") {
        db_common::ServerConfig settings = decode_connection(config, db_common::ServerEngine::Postgres);
        wipe_password(config);
        co_await connect_postgres(app, std::move(key), std::move(settings));
    } else {
        throw Error(fmt::format("unsupported engine for a vault connection: {}", engine));
    }
    co_return nullptr;
}

}  // namespace

void register_db_vault_commands(lib::CommandRegistry& commands) {
    commands.bind("vault_db_connection_save", &vault_db_connection_save);
    commands.bind("vault_db_connection_info", &vault_db_connection_info);
    commands.bind("vault_db_set_password", &vault_db_set_password);
    commands.bind("db_connect_vault", &db_connect_vault);
}

}  // namespace zolvet::db_vault
