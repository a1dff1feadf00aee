/*
 * Carries the vault commands from arguments to a stored result. Both writing commands load the
 * stored item where there is one, build the new data under the password rule, decode it into a
 * typed record and hand it to write_item. The load goes through load_db_connection_item, so an
 * item of another type stops the command before anything is written or shown. Vault access runs on
 * the blocking pool while the coroutine waits.
 */
#include "db/vault/item_commands.h"

#include <optional>
#include <utility>

#include "db/vault/connection_item.h"
#include "lib/app.h"
#include "sync/db/sync_db.h"
#include "vault/items/change_notify.h"
#include "vault/items/item_read.h"
#include "vault/items/item_write.h"

namespace zolvet::db_vault {
namespace {

using boost::asio::awaitable;
using vault::VaultState;

// Vault reads and writes fail abnormally as "vault task failed: <what>".
constexpr std::string_view kVaultOperation = "vault";

// The validating write of vault_put_item, announced as it announces its writes.
awaitable<Json> write_item(lib::App& app, std::shared_ptr<VaultState> state, vault::PutItem item) {
    // Checked before the blocking pool is used, so a refused item costs no vault work.
    vault::check_put_item(item);
    Json envelope = co_await app.runtime().blocking(kVaultOperation, [&] {
        Json written = vault::put_item_blocking(*state, sync::sync_db_of(app), std::move(item));
        // Both locks are released here: the sync wake-up takes the database lock.
        vault::notify_vault_changed_value(app, written.value("id", Json(nullptr)), "put");
        return written;
    });
    co_return envelope;
}

// Keeps "no password" apart from an empty one: a missing secret gives nullopt, an empty secret
// gives an empty string.
std::optional<std::string> text_of(const std::optional<SecretText>& secret) {
    if (!secret) return std::nullopt;
    return std::string(secret->begin(), secret->end());
}

}  // namespace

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

awaitable<Json> vault_db_connection_save(lib::Invocation& in) {
    auto state = in.state<VaultState>("state");
    Json item = in.arg<Json>("item");
    auto action = in.arg<PasswordAction>("passwordAction");
    std::optional<std::string> password = text_of(in.opt<SecretText>("password"));
    lib::App& app = in.app();

    std::optional<Json> stored_data;
    // Loaded whatever the password action is, because the load also proves that the id names a
    // database connection; otherwise a save could overwrite another kind of item. Without a string
    // id nothing is loaded, and "keep" then finds no password to carry over.
    if (item.is_object()) {
        auto id = item.find("id");
        if (id != item.end() && id->is_string()) {
            Json stored = co_await load_db_connection_item(app, state, id->get<std::string>());
            stored_data = data_of(stored);
        }
    }
    Json data = Json::object();
    // A missing `data` becomes an empty object, but an explicit null is passed on and refused as
    // "data must be an object".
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
    // The password's presence alone picks the action: an empty string is still set, and only a
    // missing one clears. "Keep" cannot occur here, so no stored data is passed.
    PasswordAction action = password ? PasswordAction::Set : PasswordAction::Forget;
    Json data = validate_db_connection_item(data_of(stored), action, password, nullptr);
    vault::PutItem record = decode_put_record(set_password_record(id, stored, std::move(data)));
    co_return co_await write_item(app, state, std::move(record));
}

}  // namespace zolvet::db_vault
