/*
 * Checks a settings patch and applies it, or reads the settings back. Parsing needs neither lock
 * and yields optional fields, where an empty one means no change. Reading takes the session lock
 * briefly and then the database lock alone; writing holds the session lock around the database
 * work, so no other session work comes between the stored row and the new lock timeout.
 */
#include "vault/session/settings_commands.h"

#include "core/error.h"
#include "sync/db/sqlite.h"
#include "sync/db/sync_db.h"
#include "vault/crypto/device_scope.h"
#include "vault/items/snapshot.h"
#include "vault/session/meta.h"
#include "vault/session/meta_record.h"

namespace zolvet::vault {
namespace {

constexpr std::string_view kTimeoutMessage = "lockTimeoutMinutes must be an integer 0-1440 (0 = never)";

// A key present with JSON null gives a non-null pointer, which is how null reaches the type checks
// while an absent key skips them. The pointer refers into the object and must not outlive it.
const Json* member(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<bool> boolean(const Json& patch, const char* key) {
    const Json* value = member(patch, key);
    if (!value) return std::nullopt;
    if (!value->is_boolean()) throw Error(std::string(key) + " must be a boolean");
    return value->get<bool>();
}

}  // namespace

std::optional<std::chrono::nanoseconds> lock_timeout_of(std::uint32_t minutes) {
    if (minutes == 0) return std::nullopt;
    // The result widens to nanoseconds. 1440 minutes is 8.64e13 of them, but the largest 32-bit
    // minute count would overflow a 64-bit value, so minutes must already be within the limit.
    return std::chrono::minutes(minutes);
}

SettingsPatch parse_settings_patch(const Json& patch) {
    if (!patch.is_object()) throw Error("patch must be a JSON object");
    SettingsPatch out;
    if (const Json* v = member(patch, "syncDefault")) {
        if (!v->is_string()) throw Error("syncDefault must be a string");
        out.sync_default = v->get<std::string>();
    }
    out.passkeys_enabled = boolean(patch, "passkeysEnabled");
    if (const Json* v = member(patch, "passkeyApproval")) {
        if (!v->is_string() || (*v != "app" && *v != "browser")) {
            throw Error(R"(passkeyApproval must be "app" or "browser")");
        }
        out.passkey_approval = v->get<std::string>();
    }
    if (const Json* v = member(patch, "lockTimeoutMinutes")) {
        // Integers only: 5.0 and 1e1 are read as floating-point numbers and refused.
        bool integral = v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0);
        // The sign test comes before the unsigned read: -1 stops at integral, 1441 at the limit,
        // while 0 and 1440 pass.
        if (!integral || v->get<std::uint64_t>() > kMaxLockTimeoutMinutes) throw Error(std::string(kTimeoutMessage));
        out.lock_timeout_minutes = static_cast<std::uint32_t>(v->get<std::uint64_t>());
    }
    out.lock_on_suspend = boolean(patch, "lockOnSuspend");
    out.lock_on_screen_lock = boolean(patch, "lockOnScreenLock");
    return out;
}

Json read_vault_settings(VaultState& state, sync::SyncDb& db) {
    with_vault_state(state, [](VaultSession& session) { session.note_activity(); });
    VaultSettings settings = sync::with_sync_conn(db, [](sync::Connection& conn) {
        std::optional<VaultMetaRow> row = load_vault_meta(conn, vault_core::device_vault_scope_id(conn));
        return row ? settings_from_meta_row(*row) : default_vault_settings();
    });
    return serialize_vault_settings(settings);
}

Json write_vault_settings(VaultState& state, sync::SyncDb& db, const SettingsPatch& patch) {
    return with_vault_state(state, [&](VaultSession& session) {
        VaultSettings settings = sync::with_sync_conn(db, [&](sync::Connection& conn) {
            std::string scope = vault_core::device_vault_scope_id(conn);
            VaultMetaRow row = ensure_vault_meta(conn, scope);
            // The patch is laid over the stored values, so {"lockTimeoutMinutes": 0} changes the
            // timeout and keeps the rest.
            VaultSettings next = settings_from_meta_row(row);
            if (patch.sync_default) next.sync_default = *patch.sync_default;
            if (patch.passkeys_enabled) next.passkeys_enabled = *patch.passkeys_enabled;
            if (patch.passkey_approval) next.passkey_approval = *patch.passkey_approval;
            if (patch.lock_timeout_minutes) next.lock_timeout_minutes = *patch.lock_timeout_minutes;
            if (patch.lock_on_suspend) next.lock_on_suspend = *patch.lock_on_suspend;
            if (patch.lock_on_screen_lock) next.lock_on_screen_lock = *patch.lock_on_screen_lock;
            settings_into_meta_row(row, next);
            row.updated_at = now_ms_clamped();
            row.rev += 1;

            // The row and its queued record share one transaction; a throw from either step skips
            // the commit.
            sync::Transaction tx(conn);
            insert_vault_meta(conn, row);
            // Queuing takes the data key, so a locked session saves the row but queues nothing.
            if (row.kdf && session.unlocked()) {
                queue_vault_meta_record(conn, scope, row.vault_id, session.data_key->view(), row);
            }
            tx.commit();
            // Placed after the commit, so a change that failed to commit does not reach the
            // snapshot.
            refresh_vault_snapshot_logged(conn, scope);
            return next;
        });
        // Reached only once the database work has returned, so a throw from it leaves the old
        // timeout in force.
        session.lock_timeout = lock_timeout_of(settings.lock_timeout_minutes);
        session.note_activity();
        return serialize_vault_settings(settings);
    });
}

}  // namespace zolvet::vault
