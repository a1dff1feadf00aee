/*
 * Gathers the vault's sync figures from several tables into one JSON object. The scope id is read
 * first, because the meta row, the outbox count, the pull cursor and the staged re-key state are
 * looked up by it. A database error in a direct read ends the whole call, while the reads wrapped
 * in null_on_failure turn into null. The SyncDb overload borrows a connection and runs the same
 * code.
 */
#include "vault/cloud/status.h"

#include <exception>
#include <limits>
#include <string>

#include "core/clock.h"
#include "sync/db/sync_db.h"
#include "vault/cloud/gate.h"
#include "vault/cloud/held_keys.h"
#include "vault/cloud/outbox_writer.h"
#include "vault/cloud/push_block.h"
#include "vault/cloud/vault_records.h"
#include "vault/crypto/device_scope.h"
#include "vault/crypto/keyblock.h"
#include "vault/crypto/newer_build.h"
#include "vault/crypto/vault_rows.h"

namespace zolvet::vault_sync {
namespace {

// Clamps instead of overflowing. Subtracting a negative b can only overflow upwards, a positive b
// only downwards, so the sign of b picks the limit: 1 minus the lowest int64 gives the int64
// maximum.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out)) {
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return out;
}

struct EpochSummary {
    Json key_epoch = nullptr;
    Json passphrase_set_at = nullptr;
};

// A key block that is absent, cannot be parsed or is rejected leaves both members null instead of
// raising an error, so a damaged block does not cost the caller the other figures.
EpochSummary epoch_summary(const std::optional<vault_core::MetaRowFields>& meta) {
    EpochSummary out;
    if (!meta || !meta->kdf) return out;
    std::optional<Json> parsed = try_parse_strict(*meta->kdf);
    if (!parsed) return out;
    std::optional<vault_core::VaultKdf> block;
    try {
        block = vault_core::parse_vault_kdf(*parsed);
    } catch (const std::exception&) {
        return out;
    }
    if (!block) return out;
    out.key_epoch = block->current_epoch();
    auto pass = block->wraps.find("pass");
    // The epoch is already set here, so a missing "pass" wrap or a createdAt that is not a string
    // leaves only the date null.
    if (pass != block->wraps.end() && pass->is_object()) {
        auto created = pass->find("createdAt");
        if (created != pass->end() && created->is_string()) out.passphrase_set_at = *created;
    }
    return out;
}

// An empty result and a thrown exception both become null, so the reader of the status cannot tell
// them apart.
template <class F>
Json null_on_failure(F read) {
    try {
        auto value = read();
        if (!value) return nullptr;
        return Json(*value);
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace

Json read_vault_sync_status(sync::Connection& conn, std::optional<std::span<const std::byte>> data_key) {
    std::string scope = vault_core::device_vault_scope_id(conn);
    std::optional<vault_core::MetaRowFields> meta = load_meta_fields(conn, scope);
    bool update_required = vault_core::meta_requires_update(meta, conn);
    EpochSummary epoch = epoch_summary(meta);

    // The first match wins and a null reason means eligible. The missing key is tested last: a
    // vault with no key block reports "vault_not_protected" even when no key is held.
    Json reason = nullptr;
    if (!meta) {
        reason = "vault_absent";
    } else if (!meta->kdf) {
        reason = "vault_not_protected";
    } else if (!data_key) {
        reason = "vault_locked";
    }

    std::int64_t pending = conn.query_one<std::int64_t>(
        "SELECT COUNT(*) FROM outbox WHERE workspace_id = ?1 AND entity_type = ?2", scope, kVaultRecordsEntity);
    std::int64_t pull_cursor = 0;
    // The outer optional is empty when there is no row, the inner one when the column is NULL.
    // Both cases, like malformed text, leave the cursor at 0.
    if (auto cursor = conn.query_optional<std::optional<std::string>>(
            "SELECT pull_cursor FROM sync_state WHERE workspace_id = ?1 AND target = 'cloud'", scope);
        cursor && *cursor) {
        pull_cursor = parse_decimal_i64(**cursor).value_or(0);
    }

    Json oversize = load_oversize_items(conn);
    Json items = Json::array();
    for (auto it = oversize.begin(); it != oversize.end(); ++it) {
        // An unsigned size above the int64 maximum and a value that is no integer are both listed
        // with 0 bytes, so the item still shows up.
        std::int64_t bytes = 0;
        if (it->is_number_unsigned()) {
            if (it->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
                bytes = std::int64_t(it->get<std::uint64_t>());
            }
        } else if (it->is_number_integer()) {
            bytes = it->get<std::int64_t>();
        }
        Json item = Json::object();
        item["id"] = it.key();
        item["bytes"] = bytes;
        items.push_back(std::move(item));
    }
    std::optional<std::string> transport_error = vault_core::vault_device_get(conn, kLastTransportErrorKey);
    Json last_error = nullptr;
    // An oversize item hides a stored transport error, and only the first such item is named. This
    // reads items, so it has to run before items is moved into the result.
    if (!items.empty()) {
        last_error = items[0]["id"].get<std::string>() + " is " + std::to_string(items[0]["bytes"].get<std::int64_t>()) +
                     " bytes, over the " + std::to_string(kVaultRecordCap) +
                     "-byte limit \u2014 it is NOT syncing";
    } else if (transport_error) {
        last_error = *transport_error;
    }
    bool migrated = vault_core::vault_device_get(conn, vault_core::kMigratedFromKey).has_value();
    bool enrolled = vault_core::vault_device_get(conn, vault_core::kDeviceScopeKey).has_value();
    std::int64_t mirror_rows = count_scope_vault_items(conn, scope);
    std::int64_t staged = count_vault_incoming(conn);
    std::optional<std::int64_t> oldest = oldest_vault_incoming_at(conn);

    Json out = Json::object();
    out["eligible"] = reason.is_null();
    out["ineligibleReason"] = reason;
    out["migrated"] = migrated;
    out["enrolled"] = enrolled;
    out["scopeId"] = scope;
    out["vaultId"] = meta ? Json(meta->vault_id) : Json(nullptr);
    out["mirrorRows"] = mirror_rows;
    out["staged"] = staged;
    // The age is not floored at zero: with now_ms() at 1000 and a row stamped 1500 it is -500.
    out["stagedOldestAgeMs"] = oldest ? Json(saturating_sub(now_ms(), *oldest)) : Json(nullptr);
    out["pending"] = pending;
    out["pullCursor"] = pull_cursor;
    out["oversizeItems"] = std::move(items);
    out["lastError"] = std::move(last_error);
    out["lastSyncedAt"] = null_on_failure([&] { return vault_last_synced_at(conn); });
    out["keyEpoch"] = epoch.key_epoch;
    out["passphraseSetAt"] = epoch.passphrase_set_at;
    out["updateRequired"] = update_required;
    out["rekey"] = null_on_failure([&] { return staged_rekey_state(conn, scope, data_key); });
    out["rekeyPush"] = null_on_failure([&] { return read_rekey_push_block(conn); });
    return out;
}

Json read_vault_sync_status(sync::SyncDb& db, std::optional<std::span<const std::byte>> data_key) {
    return sync::with_sync_conn(db, [&](sync::Connection& conn) { return read_vault_sync_status(conn, data_key); });
}

Json vault_sync_migrate_report() {
    Json out = Json::object();
    out["state"] = "already";
    out["items"] = 0;
    out["tombstones"] = 0;
    out["backupPath"] = nullptr;
    return out;
}

}  // namespace zolvet::vault_sync
