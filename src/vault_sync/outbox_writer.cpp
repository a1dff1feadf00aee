/*
 * Queues vault records for upload in the outbox table and keeps a separate list of records too
 * large to send. enqueue_vault_record first settles the size question, which adds the record to
 * that list or removes it, then folds a new upsert into those already waiting, and finally inserts
 * one row. The list is a single JSON object under one device key, mapping record id to refused
 * length, so each change reads and rewrites it whole.
 */
#include "vault_sync/outbox_writer.h"

#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "vault_core/keyblock.h"
#include "vault_core/vault_rows.h"

namespace zolvet::vault_sync {
namespace {

constexpr std::string_view kLogTarget = "zolvet::vault_sync";

void store_oversize_items(sync::Connection& conn, const Json& items) {
    vault_core::vault_device_set(conn, kOversizeItemsKey, to_compact(items));
}

// Sets the record's refused length: in place when listed, else appended.
void note_oversize(sync::Connection& conn, std::string_view entity_id, std::size_t length) {
    Json items = load_oversize_items(conn);
    items[std::string(entity_id)] = length;
    store_oversize_items(conn, items);
}

// Removes the record from the list by moving the last entry into its place,
// so the other entries keep their order. Writes only when it was listed.
void clear_oversize(sync::Connection& conn, std::string_view entity_id) {
    Json items = load_oversize_items(conn);
    std::vector<std::pair<std::string, Json>> entries;
    // SIZE_MAX marks "not listed", as no index can reach it.
    std::size_t found = SIZE_MAX;
    for (auto it = items.begin(); it != items.end(); ++it) {
        if (it.key() == entity_id) found = entries.size();
        entries.emplace_back(it.key(), it.value());
    }
    if (found == SIZE_MAX) return;
    // Entries a, b, c, d without b become a, d, c. When the match is the last entry, nothing is
    // moved and the pop alone removes it.
    if (found != entries.size() - 1) entries[found] = std::move(entries.back());
    entries.pop_back();
    Json out = Json::object();
    for (auto& [key, value] : entries) out[key] = std::move(value);
    store_oversize_items(conn, out);
}

}  // namespace

// Absent, unparsable and non-object texts all read as an empty object, so callers can index the
// result by record id.
Json load_oversize_items(sync::Connection& conn) {
    std::optional<std::string> text = vault_core::vault_device_get(conn, kOversizeItemsKey);
    if (!text) return Json::object();
    std::optional<Json> parsed = try_parse_strict(*text);
    if (!parsed || !parsed->is_object()) return Json::object();
    return std::move(*parsed);
}

// Returns the key epoch of the scope's key-derivation block, with 1 as the answer whenever no
// usable block of version 2 or higher is found.
std::uint64_t load_vault_kdf_block(sync::Connection& conn, std::string_view scope) {
    auto kdf = conn.query_optional<std::optional<std::string>>("SELECT kdf FROM vault_meta WHERE workspace_id = ?1",
                                                               scope);
    // The outer optional is empty when there is no row, the inner one when the column is NULL.
    if (!kdf || !*kdf) return 1;
    std::optional<Json> parsed = try_parse_strict(**kdf);
    if (!parsed) return 1;
    try {
        std::optional<vault_core::VaultKdf> block = vault_core::parse_vault_kdf(*parsed);
        if (!block || block->v < 2) return 1;
        return block->epoch;
    } catch (const vault_core::KdfError&) {
        return 1;  // a damaged block must never block a write
    }
}

// Opens no transaction itself, so removing the old upserts and inserting the new row are atomic
// only if the caller holds one.
void enqueue_vault_record(sync::Connection& conn, std::string_view scope, std::string_view entity_id,
                          std::string_view op, std::string_view vault_id, std::string_view payload,
                          std::optional<std::int64_t> base_version) {
    // A payload of exactly the cap still passes. A refused one returns before the outbox is
    // touched, so rows already queued for the record stay.
    if (payload.size() > kVaultRecordCap) {
        log::error(kLogTarget,
                   "vault-sync: {} is {} bytes, over the server's {}-byte cap — not queued. It stays in vault.json "
                   "and on this device; the rest of the vault syncs.",
                   entity_id, payload.size(), kVaultRecordCap);
        note_oversize(conn, entity_id, payload.size());
        return;
    }
    clear_oversize(conn, entity_id);

    // With a delete waiting, a new upsert is not folded but added behind it, which keeps the
    // delete and the later re-creation as separate steps in seq order.
    bool delete_queued = conn.query_one<bool>(
        "SELECT EXISTS(SELECT 1 FROM outbox WHERE workspace_id = ?1 AND entity_type = ?2 AND entity_id = ?3 "
        "AND op = 'delete')",
        scope, kVaultRecordsEntity, entity_id);
    if (op == kOpUpsert && !delete_queued) {
        sync::Statement oldest = conn.prepare(
            "SELECT base_version FROM outbox WHERE workspace_id = ?1 AND entity_type = ?2 AND entity_id = ?3 "
            "AND op = 'upsert' ORDER BY seq LIMIT 1");
        oldest.bind_all(scope, kVaultRecordsEntity, entity_id);
        if (oldest.step()) {
            // The merged row keeps the oldest base version, the one the unsent edits started from.
            // With an upsert queued on base 5 and a call passing 7, one row remains with the new
            // payload and base 5; a NULL there replaces the argument too.
            base_version = oldest.get<std::optional<std::int64_t>>(0);
            conn.execute(
                "DELETE FROM outbox WHERE workspace_id = ?1 AND entity_type = ?2 AND entity_id = ?3 "
                "AND op = 'upsert'",
                scope, kVaultRecordsEntity, entity_id);
        }
    }

    // Any operation but an upsert stores the JSON text "null" here, not an SQL NULL.
    Json fields = nullptr;
    if (op == kOpUpsert) {
        Json set = Json::object();
        set["payload"] = payload;
        set["vault_id"] = vault_id;
        // The meta record is sent without a key epoch; other records carry the scope's current
        // one.
        if (entity_id != kMetaEntityId) set["key_epoch"] = load_vault_kdf_block(conn, scope);
        fields = Json::object();
        fields["set"] = std::move(set);
        fields["unset"] = Json::array();
    }
    std::int64_t now = now_ms();
    conn.execute(
        "INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, base_version, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        scope, kVaultRecordsEntity, entity_id, op, to_compact(fields), base_version, now < 0 ? 0 : now);
}

}  // namespace zolvet::vault_sync
