/*
 * Turns vault changes into outbox rows and reads queued deletions back out of them. The one-record
 * functions build a VaultRecordQueue, enqueue and call finish(); the queue caches the key epoch
 * and the refused list, and changes to that list are lost without finish(). Row order carries
 * meaning: a sealed deletion directly ahead of a "delete" forms one deletion with it, and the
 * reading functions rely on that pairing. Sweep records go straight to the table.
 */
#include "vault/cloud/outbox_writer.h"

#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "vault/crypto/deletion.h"
#include "vault/crypto/keyblock.h"
#include "vault/crypto/vault_rows.h"
#include "vault/crypto/wire.h"

namespace zolvet::vault_sync {
namespace {

constexpr std::string_view kLogTarget = "zolvet::vault_sync";

void store_oversize_items(sync::Connection& conn, const Json& items) {
    vault_core::vault_device_set(conn, kOversizeItemsKey, to_compact(items));
}

// Removes the record from the list by moving the last entry into its place,
// so the other entries keep their order. False when it was not listed.
bool remove_oversize(Json& items, std::string_view entity_id) {
    std::vector<std::pair<std::string, Json>> entries;
    std::size_t found = SIZE_MAX;
    for (auto it = items.begin(); it != items.end(); ++it) {
        if (it.key() == entity_id) found = entries.size();
        entries.emplace_back(it.key(), it.value());
    }
    if (found == SIZE_MAX) return false;
    // Removing b from a, b, c, d gives a, d, c. The guard keeps the last entry from being moved
    // onto itself.
    if (found != entries.size() - 1) entries[found] = std::move(entries.back());
    entries.pop_back();
    Json out = Json::object();
    for (auto& [key, value] : entries) out[key] = std::move(value);
    items = std::move(out);
    return true;
}

}  // namespace

Json load_oversize_items(sync::Connection& conn) {
    std::optional<std::string> text = vault_core::vault_device_get(conn, kOversizeItemsKey);
    if (!text) return Json::object();
    std::optional<Json> parsed = try_parse_strict(*text);
    // A damaged list reads as empty, so the next finish() with a change replaces it with a fresh
    // one.
    if (!parsed || !parsed->is_object()) return Json::object();
    return std::move(*parsed);
}

std::uint64_t load_vault_kdf_block(sync::Connection& conn, std::string_view scope) {
    auto kdf = conn.query_optional<std::optional<std::string>>("SELECT kdf FROM vault_meta WHERE workspace_id = ?1",
                                                               scope);
    // The outer optional is empty when the scope has no row, the inner one when the row's kdf is
    // NULL.
    if (!kdf || !*kdf) return 1;
    std::optional<Json> parsed = try_parse_strict(**kdf);
    if (!parsed) return 1;
    try {
        std::optional<vault_core::VaultKdf> block = vault_core::parse_vault_kdf(*parsed);
        // The epoch of a block below version 2 is ignored, whatever it holds.
        if (!block || block->v < 2) return 1;
        return block->epoch;
    } catch (const vault_core::KdfError&) {
        return 1;  // a damaged block must never block a write
    }
}

void enqueue_vault_record(sync::Connection& conn, std::string_view scope, std::string_view entity_id,
                          std::string_view op, std::string_view vault_id, std::string_view payload,
                          std::optional<std::int64_t> base_version) {
    VaultRecordQueue queue(conn, scope);
    queue.enqueue(entity_id, op, vault_id, payload, base_version);
    queue.finish();
}

void enqueue_vault_deletion(sync::Connection& conn, std::string_view scope, std::string_view item_id,
                            std::string_view vault_id, std::int64_t deleted_at,
                            std::optional<std::int64_t> base_version, std::span<const std::byte> key) {
    VaultRecordQueue queue(conn, scope);
    queue.enqueue_deletion(item_id, vault_id, deleted_at, base_version, key);
    queue.finish();
}

void reseal_queued_deletions(sync::Connection& conn, std::string_view scope, std::string_view vault_id,
                             std::span<const std::byte> key, std::optional<std::string_view> item_id) {
    struct Queued {
        std::int64_t seq;
        std::string id;
        std::optional<std::int64_t> base_version;
        std::int64_t deleted_at;
    };
    std::vector<Queued> deletes;
    {
        // The left join keeps deletions without a tombstone, whose time then falls back to the
        // entry's creation. Rows are gathered before any is rewritten, because each rewrite
        // inserts a new "delete" that this query would match.
        sync::Statement st = conn.prepare(
            "SELECT o.seq, o.entity_id, o.base_version, COALESCE(v.updated_at, o.created_at) FROM outbox o "
            "LEFT JOIN vault_items v ON v.id = o.entity_id AND v.workspace_id = o.workspace_id AND v.deleted = 1 "
            "WHERE o.workspace_id = ?1 AND o.entity_type = ?2 AND o.op = 'delete' AND (?3 IS NULL OR o.entity_id = ?3) "
            "ORDER BY o.seq");
        st.bind_all(scope, kVaultRecordsEntity, item_id);
        while (st.step()) {
            deletes.push_back({st.get<std::int64_t>(0), st.get<std::string>(1), st.get<std::optional<std::int64_t>>(2),
                               st.get<std::int64_t>(3)});
        }
    }
    VaultRecordQueue queue(conn, scope);
    for (const Queued& d : deletes) {
        // The old row goes before its replacement is queued, since a "delete" still present
        // switches off folding in enqueue(). The replacement joins the end of the queue, and
        // walking in seq order keeps several deletions in their relative order.
        conn.execute("DELETE FROM outbox WHERE seq = ?1", d.seq);
        queue.enqueue_deletion(d.id, vault_id, d.deleted_at, d.base_version, key);
    }
    queue.finish();
}

std::optional<std::string> queued_upsert_payload(std::string_view fields_text) {
    std::optional<Json> fields = try_parse_strict(fields_text);
    // A "delete" row stores the text null, which parses but is no object, so it ends here with
    // nullopt.
    if (!fields || !fields->is_object()) return std::nullopt;
    auto set = fields->find("set");
    if (set == fields->end() || !set->is_object()) return std::nullopt;
    auto payload = set->find("payload");
    if (payload == set->end() || !payload->is_string()) return std::nullopt;
    return payload->get<std::string>();
}

namespace {

// One outbox row belonging to a deletion. A sealed deletion and its "delete" give two parts with
// the same time, so a caller can remove both rows by seq.
struct QueuedDeletionPart {
    std::int64_t seq;
    std::optional<std::int64_t> time;  // nullopt: a seal that opens under no held key
};

// The queued entries of an item's deletions, in queue order: each "delete"
// timed by the seal queued just ahead of it, else by its entry's time.
std::vector<QueuedDeletionPart> queued_deletion_parts(
    sync::Connection& conn, std::string_view scope, std::string_view item_id,
    const std::function<std::optional<std::int64_t>(std::string_view)>& sealed_time) {
    std::vector<QueuedDeletionPart> parts;
    sync::Statement st = conn.prepare(
        "SELECT seq, op, fields, created_at FROM outbox WHERE workspace_id = ?1 AND entity_type = ?2 "
        "AND entity_id = ?3 ORDER BY seq");
    st.bind_all(scope, kVaultRecordsEntity, item_id);
    std::optional<QueuedDeletionPart> seal;  // the seal just read, which the next "delete" goes with
    while (st.step()) {
        const std::int64_t seq = st.get<std::int64_t>(0);
        if (st.get<std::string>(1) == kOpDelete) {
            // A seal timed 500 ahead of a "delete" created at 900 gives 500 for both; a lone
            // "delete" gives 900. A seal that cannot be timed passes on its nullopt instead of
            // falling back to the entry's time.
            parts.push_back({seq, seal ? seal->time : std::optional<std::int64_t>(st.get<std::int64_t>(3))});
            seal.reset();
            continue;
        }
        // Pairing holds only for directly adjacent rows of the item: any upsert in between clears
        // the earlier seal, which still stays in the list as a part of its own.
        seal.reset();
        std::optional<std::string> text = queued_upsert_payload(st.get<std::string>(2));
        if (!text || !vault_core::is_deletion_payload(*text)) continue;
        seal = QueuedDeletionPart{seq, sealed_time(*text)};
        parts.push_back(*seal);
    }
    return parts;
}

}  // namespace

std::optional<std::int64_t> latest_queued_deletion(
    sync::Connection& conn, std::string_view scope, std::string_view item_id,
    const std::function<std::optional<std::int64_t>(std::string_view)>& sealed_time) {
    std::optional<std::int64_t> latest;
    for (const QueuedDeletionPart& part : queued_deletion_parts(conn, scope, item_id, sealed_time)) {
        // A seal that opens nowhere here was queued here all the same: it
        // outranks every version, as the cloud would be told.
        std::int64_t time = part.time.value_or(std::numeric_limits<std::int64_t>::max());
        // The first part seeds the maximum with its own time, so no artificial zero takes part,
        // and an item without deletions stays nullopt.
        latest = std::max(latest.value_or(time), time);
    }
    return latest;
}

void drop_queued_deletion(sync::Connection& conn, std::string_view scope, std::string_view item_id) {
    // Only the seq of each part is used below, so a dummy time will do and no key is needed to
    // recognise the seals. Ordinary upserts of the item stay queued.
    auto any_time = [](std::string_view) { return std::optional<std::int64_t>(0); };
    for (const QueuedDeletionPart& part : queued_deletion_parts(conn, scope, item_id, any_time)) {
        conn.execute("DELETE FROM outbox WHERE seq = ?1", part.seq);
    }
}

void enqueue_vault_sweep_record(sync::Connection& conn, std::string_view scope, std::string_view entity_id,
                                std::string_view vault_id, std::string_view payload, std::int64_t base_version,
                                std::uint64_t key_epoch) {
    if (payload.size() > kVaultRecordCap) return;
    Json set = Json::object();
    set["payload"] = payload;
    set["vault_id"] = vault_id;
    set["key_epoch"] = key_epoch;
    Json fields = Json::object();
    fields["set"] = std::move(set);
    fields["unset"] = Json::array();
    // Apart from this mark the fields have the shape upsert_fields builds, so
    // queued_upsert_payload reads them too. The row is a plain "upsert" to enqueue(), which may
    // later fold it away and take over its base version.
    fields["sweep"] = true;
    std::int64_t now = now_ms();
    conn.execute(
        "INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, base_version, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        scope, kVaultRecordsEntity, entity_id, kOpUpsert, to_compact(fields), base_version, now < 0 ? 0 : now);
}

// Loaded on first use and then kept, so later changes by this queue build on each other rather
// than on the stored text.
Json& VaultRecordQueue::oversize() {
    if (!oversize_) oversize_ = load_oversize_items(conn_);
    return *oversize_;
}

void VaultRecordQueue::finish() {
    // The flag is set only after oversize() has filled the optional, so the dereference holds a
    // value. Clearing it makes a repeated finish() write nothing.
    if (oversize_changed_) store_oversize_items(conn_, *oversize_);
    oversize_changed_ = false;
}

void VaultRecordQueue::enqueue(std::string_view entity_id, std::string_view op, std::string_view vault_id,
                               std::string_view payload, std::optional<std::int64_t> base_version) {
    // Exactly 90000 bytes still passes; 90001 is refused. The check comes before any outbox
    // access, so a refusal changes only the list.
    if (payload.size() > kVaultRecordCap) {
        log::error(kLogTarget,
                   "vault-sync: {} is {} bytes, over the server's {}-byte cap — not queued. It stays in vault.json "
                   "and on this device; the rest of the vault syncs.",
                   entity_id, payload.size(), kVaultRecordCap);
        oversize()[std::string(entity_id)] = payload.size();
        oversize_changed_ = true;
        return;
    }
    // A record that fits again, or is deleted, leaves the refused list.
    if (remove_oversize(oversize(), entity_id)) oversize_changed_ = true;

    // A queued "delete" acts as a barrier. For upsert, delete, upsert all three rows stay, because
    // folding the last into the first would lose the order of deletion and return.
    bool delete_queued = conn_.query_one<bool>(
        "SELECT EXISTS(SELECT 1 FROM outbox WHERE workspace_id = ?1 AND entity_type = ?2 AND entity_id = ?3 "
        "AND op = 'delete')",
        scope_, kVaultRecordsEntity, entity_id);
    if (op == kOpUpsert && !delete_queued) {
        sync::Statement oldest = conn_.prepare(
            "SELECT base_version FROM outbox WHERE workspace_id = ?1 AND entity_type = ?2 AND entity_id = ?3 "
            "AND op = 'upsert' ORDER BY seq LIMIT 1");
        oldest.bind_all(scope_, kVaultRecordsEntity, entity_id);
        if (oldest.step()) {
            // The stored base replaces the caller's, even when it is NULL: an entry queued on
            // version 3 and upserted again with 5 keeps 3. It has to be read before the rows are
            // deleted.
            base_version = oldest.get<std::optional<std::int64_t>>(0);
            conn_.execute(
                "DELETE FROM outbox WHERE workspace_id = ?1 AND entity_type = ?2 AND entity_id = ?3 "
                "AND op = 'upsert'",
                scope_, kVaultRecordsEntity, entity_id);
        }
    }

    std::string fields = "null";
    if (op == kOpUpsert) {
        std::optional<std::uint64_t> epoch;
        if (entity_id != kMetaEntityId) {
            // Read once per queue, and only when an item upsert needs it; the meta record goes out
            // without an epoch.
            if (!key_epoch_) key_epoch_ = load_vault_kdf_block(conn_, scope_);
            epoch = key_epoch_;
        }
        fields = upsert_fields(payload, vault_id, epoch);
    }
    std::int64_t now = now_ms();
    conn_.execute(
        "INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, base_version, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        scope_, kVaultRecordsEntity, entity_id, op, fields, base_version, now < 0 ? 0 : now);
}

void VaultRecordQueue::enqueue_deletion(std::string_view item_id, std::string_view vault_id, std::int64_t deleted_at,
                                        std::optional<std::int64_t> base_version, std::span<const std::byte> key) {
    // The cloud drops the fields of a "delete" but keeps the record's last
    // data with its tombstone: the sealed deletion travels as that data.
    if (!key.empty()) {
        // This upsert can fold pending edits of the item into itself and then carries their oldest
        // base version, while the "delete" below keeps the one passed in.
        enqueue(item_id, kOpUpsert, vault_id, vault_core::build_deletion_payload(key, vault_id, item_id, deleted_at),
                base_version);
    }
    // It must directly follow the seal, or queued_deletion_parts would time it by its own entry.
    enqueue(item_id, kOpDelete, vault_id, vault_core::deleted_item_payload(), base_version);
}

void VaultRecordQueue::enqueue_built_upsert(std::string_view entity_id, std::string_view fields_text,
                                            std::optional<std::int64_t> base_version) {
    // The look-up of the refused list remains, since a payload that now fits must still clear an
    // earlier refusal.
    if (remove_oversize(oversize(), entity_id)) oversize_changed_ = true;
    std::int64_t now = now_ms();
    conn_.execute(
        "INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, base_version, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        scope_, kVaultRecordsEntity, entity_id, kOpUpsert, fields_text, base_version, now < 0 ? 0 : now);
}

std::string VaultRecordQueue::upsert_fields(std::string_view payload, std::string_view vault_id,
                                            std::optional<std::uint64_t> key_epoch) {
    Json set = Json::object();
    set["payload"] = payload;
    set["vault_id"] = vault_id;
    // Without an epoch the member is left out, not written as null.
    if (key_epoch) set["key_epoch"] = *key_epoch;
    Json fields = Json::object();
    fields["set"] = std::move(set);
    fields["unset"] = Json::array();
    return to_compact(fields);
}

}  // namespace zolvet::vault_sync
