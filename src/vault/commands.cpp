/*
 * Connects command names to the vault's functions. A typical handler picks up the vault state and
 * the app, reads its arguments, and hands on_pool a lambda that does the work and answers with
 * JSON. The handlers are plain functions that return an awaitable, not coroutines, so argument
 * reads and checks outside the lambda run at once and an error there queues nothing. The lambdas
 * own their arguments and do not use the invocation, but they hold the app by reference, so it
 * must outlive them.
 */
#include "vault/commands.h"

#include <memory>
#include <optional>
#include <string>

#include "core/public_suffix/public_suffix.h"
#include "lib/app.h"
#include "sync/db/paths.h"
#include "sync/db/sync_db.h"
#include "vault/cloud/unlock_hook.h"
#include "vault/items/change_notify.h"
#include "vault/items/item_delete.h"
#include "vault/items/item_list.h"
#include "vault/items/item_read.h"
#include "vault/items/item_write.h"
#include "vault/items/kept_items.h"
#include "vault/items/restore.h"
#include "vault/master/master_commands.h"
#include "vault/on_pool.h"
#include "vault/passkeys/passkey_edits.h"
#include "vault/passkeys/passkey_store.h"
#include "vault/services/export_tickets.h"
#include "vault/services/secure_storage.h"
#include "vault/session/bootstrap.h"
#include "vault/session/session_ops.h"
#include "vault/session/settings_commands.h"
#include "vault/session/unlock.h"
#include "vault/session/vault_state.h"
#include "vault/session/vault_status.h"
#include "vault/sync/sync_commands.h"

namespace zolvet::vault {
namespace {

using boost::asio::awaitable;

// The status is built and turned into JSON while with_vault_state holds the session, so the answer
// describes a single state of it.
awaitable<Json> vault_status(lib::Invocation& in) {
    auto state = in.state<VaultState>("state");
    lib::App& app = in.app();
    return on_pool(in, [state, &app] {
        sync::SyncDb& db = sync::sync_db_of(app);
        return with_vault_state(*state, [&](VaultSession& session) { return to_json(build_vault_status(session, db)); });
    });
}

// Shared by both unlock commands; nullopt means that no secret was given. The work comes in two
// steps, the unlock itself with its hook and then finish_vault_unlock, and the second runs only if
// the first left the vault unlocked.
awaitable<Json> unlock_command(lib::Invocation& in, std::optional<SecretText> secret) {
    auto state = in.state<VaultState>("state");
    lib::App& app = in.app();
    return on_pool(in, [state, &app, secret = std::move(secret)] {
        std::optional<std::string_view> text;
        // The view points into the secret owned by the lambda, so it must not be kept beyond this
        // task.
        if (secret) text = as_view(*secret);
        auto hook = [&app](std::span<const std::byte> key) { run_vault_unlock_work(app, key); };
        sync::SyncDb& db = sync::sync_db_of(app);
        VaultStatus unlocked = unlock_and_report(*state, db, text, hook);
        // An attempt that leaves the vault locked without throwing answers with the status it got,
        // and the rest of the pass is skipped.
        if (!unlocked.unlocked) return to_json(unlocked);
        // The rest of the pass holds the session a slice at a time; the
        // answer tells what the vault holds after it.
        finish_vault_unlock(app, *state);
        // The session is taken afresh and the status built again, because the one in unlocked
        // dates from before finish_vault_unlock. The two can differ, so returning the earlier one
        // could give the caller outdated figures.
        return to_json(with_vault_state(*state, [&](VaultSession& session) { return build_vault_status(session, db); }));
    });
}

awaitable<Json> vault_unlock(lib::Invocation& in) { return unlock_command(in, std::nullopt); }

awaitable<Json> vault_unlock_with_secret(lib::Invocation& in) {
    // Read as a required argument, so a call without a secret does not slip into the path that
    // vault_unlock takes.
    return unlock_command(in, in.arg<SecretText>("secret"));
}

awaitable<Json> vault_verify_secret(lib::Invocation& in) {
    auto state = in.state<VaultState>("state");
    lib::App& app = in.app();
    return on_pool(in, [state, &app, secret = in.arg<SecretText>("secret")] {
        return Json(verify_vault_secret(*state, sync::sync_db_of(app), as_view(secret)));
    });
}

awaitable<Json> vault_bootstrap_prepare(lib::Invocation& in) {
    auto state = in.state<VaultState>("state");
    lib::App& app = in.app();
    return on_pool(in, [state, &app, passphrase = in.arg<SecretText>("passphrase"),
                        confirm = in.arg<SecretText>("confirm"), email = in.opt<std::string>("accountEmail")] {
        // The function takes a view, so the optional string is converted by hand. An absent
        // accountEmail stays nullopt, while an empty text is passed on as given.
        std::optional<std::string_view> account_email;
        if (email) account_email = *email;
        return to_json(prepare_vault_bootstrap(*state, sync::sync_db_of(app), as_view(passphrase), as_view(confirm),
                                               account_email));
    });
}

// Takes only a handle, so the passphrase handed to vault_bootstrap_prepare is not asked for a
// second time.
awaitable<Json> vault_bootstrap_commit(lib::Invocation& in) {
    auto state = in.state<VaultState>("state");
    lib::App& app = in.app();
    return on_pool(in, [state, &app, handle = in.arg<std::string>("handle")] {
        commit_vault_bootstrap(*state, sync::sync_db_of(app), handle);
        return Json(nullptr);
    });
}

awaitable<Json> vault_master_status(lib::Invocation& in) {
    auto state = in.state<VaultState>("state");
    lib::App& app = in.app();
    return on_pool(in, [state, &app] {
        // Passed as a callable, so the account directory is looked up only if the body asks for
        // it, and at that moment.
        auto account_dir = [&app] { return sync::current_account_dir(app); };
        return to_json(vault_master_status_body(*state, sync::sync_db_of(app), account_dir));
    });
}

// Works with the vault state and the handle alone. Like vault_touch_activity and vault_lock, it is
// given no database and answers null on success.
awaitable<Json> vault_master_cancel(lib::Invocation& in) {
    auto state = in.state<VaultState>("state");
    return on_pool(in, [state, handle = in.arg<std::string>("handle")] {
        vault_master_cancel_body(*state, handle);
        return Json(nullptr);
    });
}

awaitable<Json> vault_touch_activity(lib::Invocation& in) {
    auto state = in.state<VaultState>("state");
    return on_pool(in, [state] {
        vault_touch_activity_body(*state);
        return Json(nullptr);
    });
}

awaitable<Json> vault_lock(lib::Invocation& in) {
    auto state = in.state<VaultState>("state");
    return on_pool(in, [state] {
        vault_lock_body(*state);
        return Json(nullptr);
    });
}

awaitable<Json> vault_list(lib::Invocation& in) {
    auto state = in.state<VaultState>("state");
    lib::App& app = in.app();
    return on_pool(in, [state, &app] { return vault_list_body(*state, sync::sync_db_of(app)); });
}

awaitable<Json> vault_search(lib::Invocation& in) {
    auto state = in.state<VaultState>("state");
    lib::App& app = in.app();
    return on_pool(in, [state, &app, query = in.arg<std::string>("query")] {
        return vault_search_body(*state, sync::sync_db_of(app), query);
    });
}

awaitable<Json> vault_get_item(lib::Invocation& in) {
    auto state = in.state<VaultState>("state");
    lib::App& app = in.app();
    return on_pool(in, [state, &app, id = in.arg<std::string>("id")] {
        return vault_get_item_task(*state, sync::sync_db_of(app), id);
    });
}

awaitable<Json> vault_put_item(lib::Invocation& in) {
    auto state = in.state<VaultState>("state");
    lib::App& app = in.app();
    PutItem item = in.arg<PutItem>("item");
    // Runs before the item is moved into the task, so an item this check throws on never reaches
    // the pool or the vault state.
    check_put_item(item);
    // The lambda is mutable because put_item_blocking takes over the captured item. It is good for
    // one run: a second one would pass on a moved-from item.
    return on_pool(in, [state, &app, item = std::move(item)]() mutable {
        // The id for the change notice comes from the returned envelope, since the request's item
        // has been moved away by then. An envelope without an id sends null.
        Json envelope = put_item_blocking(*state, sync::sync_db_of(app), std::move(item));
        // Both locks are released here: the sync wake-up takes the database lock.
        notify_vault_changed_value(app, envelope.value("id", Json(nullptr)), "put");
        return envelope;
    });
}

awaitable<Json> vault_delete_item(lib::Invocation& in) {
    auto state = in.state<VaultState>("state");
    lib::App& app = in.app();
    return on_pool(in, [state, &app, id = in.arg<std::string>("id")] {
        vault_delete_item_body(*state, sync::sync_db_of(app), id);
        // Reached only when the delete has not thrown, so a failed delete announces no change. The
        // notice has to stay after the body for that reason.
        notify_vault_changed(app, id, "delete");
        return Json(nullptr);
    });
}

// Sends no change notice of its own, unlike put and delete. The body receives the app as well as
// the state and the database.
awaitable<Json> vault_restore_backup(lib::Invocation& in) {
    auto state = in.state<VaultState>("state");
    lib::App& app = in.app();
    return on_pool(in, [state, &app, secret = in.arg<SecretText>("secret")] {
        return vault_restore_backup_body(app, *state, sync::sync_db_of(app), as_view(secret));
    });
}

awaitable<Json> vault_settings_get(lib::Invocation& in) {
    auto state = in.state<VaultState>("state");
    lib::App& app = in.app();
    return on_pool(in, [state, &app] { return read_vault_settings(*state, sync::sync_db_of(app)); });
}

awaitable<Json> vault_settings_set(lib::Invocation& in) {
    auto state = in.state<VaultState>("state");
    lib::App& app = in.app();
    // A patch of null is present and refused by the patch check, not as a missing argument.
    const Json& args = in.call().args;
    // Arguments that are not an object skip the lookup and get the end iterator, which leads to
    // in.arg below. The patch is parsed before anything is queued, so a refused patch leaves the
    // settings untouched.
    auto given = args.is_object() ? args.find("patch") : args.end();
    SettingsPatch patch = parse_settings_patch(given != args.end() ? *given : in.arg<Json>("patch"));
    return on_pool(in, [state, &app, patch = std::move(patch)] {
        return write_vault_settings(*state, sync::sync_db_of(app), patch);
    });
}

// Needs two registered states, the vault's and the export tickets. The secret is a required
// argument, so the command asks for it even when the vault is already unlocked.
awaitable<Json> vault_export_authorize(lib::Invocation& in) {
    auto state = in.state<VaultState>("state");
    auto tickets = in.state<ExportTickets>("tickets");
    lib::App& app = in.app();
    return on_pool(in, [state, tickets, &app, secret = in.arg<SecretText>("secret")] {
        return authorize_vault_export(*state, sync::sync_db_of(app), *tickets, as_view(secret));
    });
}

awaitable<Json> vault_keep_on_device(lib::Invocation& in) {
    auto state = in.state<VaultState>("state");
    lib::App& app = in.app();
    return on_pool(in, [state, &app, ids = in.arg<std::vector<std::string>>("ids")] {
        return vault_keep_on_device_body(app, *state, sync::sync_db_of(app), ids);
    });
}

awaitable<Json> vault_upload_kept(lib::Invocation& in) {
    auto state = in.state<VaultState>("state");
    lib::App& app = in.app();
    return on_pool(in, [state, &app] { return vault_upload_kept_body(app, *state, sync::sync_db_of(app)); });
}

// Takes no vault state, so the count is answered from the database without the session.
awaitable<Json> vault_cap_kept_count(lib::Invocation& in) {
    lib::App& app = in.app();
    return on_pool(in, [&app] { return vault_cap_kept_count_body(sync::sync_db_of(app)); });
}

// The extension id and the key are combined into one SecretRef on the calling side, with the
// database at hand, before the task is queued. Get, set and delete build it in the same way; a
// change to one of them alone could make a delete look for another entry than the one that was
// set.
awaitable<Json> secure_storage_get(lib::Invocation& in) {
    auto state = in.state<VaultState>("state");
    lib::App& app = in.app();
    SecretRef ref = secret_ref_for(sync::sync_db_of(app), in.arg<std::string>("extensionId"), in.arg<std::string>("key"));
    return on_pool(in, [state, &app, ref = std::move(ref)] {
        return run_secure_storage_get(*state, sync::sync_db_of(app), ref, platform_legacy_keychain());
    });
}

// Unlike get and delete, this handler passes no legacy keychain on.
awaitable<Json> secure_storage_set(lib::Invocation& in) {
    auto state = in.state<VaultState>("state");
    lib::App& app = in.app();
    SecretRef ref = secret_ref_for(sync::sync_db_of(app), in.arg<std::string>("extensionId"), in.arg<std::string>("key"));
    return on_pool(in, [state, &app, ref = std::move(ref), value = in.arg<SecretText>("value")] {
        return run_secure_storage_set(*state, sync::sync_db_of(app), ref, as_view(value));
    });
}

awaitable<Json> secure_storage_delete(lib::Invocation& in) {
    auto state = in.state<VaultState>("state");
    lib::App& app = in.app();
    SecretRef ref = secret_ref_for(sync::sync_db_of(app), in.arg<std::string>("extensionId"), in.arg<std::string>("key"));
    return on_pool(in, [state, &app, ref = std::move(ref)] {
        return run_secure_storage_delete(*state, sync::sync_db_of(app), ref, platform_legacy_keychain());
    });
}

awaitable<Json> passkey_list_for_item(lib::Invocation& in) {
    auto state = in.state<VaultState>("state");
    lib::App& app = in.app();
    return on_pool(in, [state, &app, item_id = in.arg<std::string>("itemId")] {
        return list_item_passkeys(*state, sync::sync_db_of(app), item_id);
    });
}

awaitable<Json> passkey_rename(lib::Invocation& in) {
    auto state = in.state<VaultState>("state");
    lib::App& app = in.app();
    auto item_id = in.arg<std::string>("itemId");
    auto credential_id = in.arg<std::string>("credentialId");
    // The name is checked before anything is queued, and the task gets the text the check returns
    // rather than the raw argument.
    std::string name = checked_passkey_name(in.arg<std::string>("name"));
    return on_pool(in, [state, &app, item_id = std::move(item_id), credential_id = std::move(credential_id),
                        name = std::move(name)] {
        passkey_rename_task(app, *state, sync::sync_db_of(app), item_id, credential_id, name);
        return Json(nullptr);
    });
}

// As with the rename and the import, the app goes into the task and this handler sends no change
// notice itself. Adding one here calls for a look at what the task already does with the app.
awaitable<Json> passkey_delete(lib::Invocation& in) {
    auto state = in.state<VaultState>("state");
    lib::App& app = in.app();
    return on_pool(in, [state, &app, item_id = in.arg<std::string>("itemId"),
                        credential_id = in.arg<std::string>("credentialId")] {
        passkey_delete_task(app, *state, sync::sync_db_of(app), item_id, credential_id);
        return Json(nullptr);
    });
}

// The credentials are taken as raw JSON values, so the argument read demands an array but not a
// shape for its elements. Judging each element is left to the import task, whose report becomes
// the answer.
awaitable<Json> passkey_import(lib::Invocation& in) {
    auto state = in.state<VaultState>("state");
    lib::App& app = in.app();
    return on_pool(in, [state, &app, item_id = in.arg<std::string>("itemId"),
                        credentials = in.arg<std::vector<Json>>("credentials")] {
        return to_json(passkey_import_task(app, *state, sync::sync_db_of(app), item_id, credentials));
    });
}

// Runs on the dispatcher's thread: no key, database or network, only the
// built-in suffix rules. Every element must be a string, also past the hosts
// that are keyed.
Json vault_site_keys(lib::Invocation& in) {
    auto hosts = in.arg<std::vector<std::string>>("hosts");
    Json keys = Json::array();
    // A host without a key becomes null instead of being left out, so the keys keep the positions
    // in which site_keys_for_hosts returned them: results a, none, b give a, null, b.
    for (auto& key : public_suffix::site_keys_for_hosts(hosts)) {
        keys.push_back(key ? Json(std::move(*key)) : Json(nullptr));
    }
    return keys;
}

}  // namespace

// The strings are the names that callers use, so renaming a handler is harmless while changing its
// string breaks them.
void register_vault_commands(lib::CommandRegistry& commands) {
    commands.bind("vault_status", &vault_status);
    commands.bind("vault_unlock", &vault_unlock);
    commands.bind("vault_unlock_with_secret", &vault_unlock_with_secret);
    commands.bind("vault_verify_secret", &vault_verify_secret);
    commands.bind("vault_bootstrap_prepare", &vault_bootstrap_prepare);
    commands.bind("vault_bootstrap_commit", &vault_bootstrap_commit);
    commands.bind("vault_master_status", &vault_master_status);
    commands.bind("vault_master_cancel", &vault_master_cancel);
    commands.bind("vault_touch_activity", &vault_touch_activity);
    commands.bind("vault_lock", &vault_lock);
    commands.bind("vault_list", &vault_list);
    commands.bind("vault_search", &vault_search);
    commands.bind("vault_get_item", &vault_get_item);
    commands.bind("vault_put_item", &vault_put_item);
    commands.bind("vault_delete_item", &vault_delete_item);
    commands.bind("vault_restore_backup", &vault_restore_backup);
    // The master and sync commands add themselves to the same registry, so their names must not
    // collide with the ones bound here.
    register_master_commands(commands);
    register_vault_sync_commands(commands);
    commands.bind("vault_settings_get", &vault_settings_get);
    commands.bind("vault_settings_set", &vault_settings_set);
    commands.bind("vault_export_authorize", &vault_export_authorize);
    commands.bind("vault_keep_on_device", &vault_keep_on_device);
    commands.bind("vault_upload_kept", &vault_upload_kept);
    commands.bind("vault_cap_kept_count", &vault_cap_kept_count);
    commands.bind("secure_storage_get", &secure_storage_get);
    commands.bind("secure_storage_set", &secure_storage_set);
    commands.bind("secure_storage_delete", &secure_storage_delete);
    commands.bind("passkey_list_for_item", &passkey_list_for_item);
    commands.bind("passkey_rename", &passkey_rename);
    commands.bind("passkey_delete", &passkey_delete);
    commands.bind("passkey_import", &passkey_import);
    // Bound to a function that returns Json directly and not an awaitable. It bypasses on_pool, so
    // slow or blocking work added to it would hold up the dispatcher's thread.
    commands.bind("vault_site_keys", &vault_site_keys);
}

}  // namespace zolvet::vault
