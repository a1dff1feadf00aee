// The single writer of the vault's outbox entries (entity type
// "vault_records"): the payload cap with its list of records too large to
// send, folding repeated upserts of one record into one entry, and the key
// epoch stamped on item upserts. Runs on the caller's connection inside the
// caller's transaction (the account-database accessor holds the lock);
// database failures throw sync::SqliteError with the database's text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.h"
#include "sync/db/sqlite.h"

namespace zolvet::vault_sync {

inline constexpr std::string_view kVaultRecordsEntity = "vault_records";
inline constexpr std::string_view kMetaEntityId = "__meta__";
inline constexpr std::string_view kOversizeItemsKey = "oversize_items";
// The cloud service's per-record limit on the payload text, in bytes.
inline constexpr std::size_t kVaultRecordCap = 90'000;

inline constexpr std::string_view kOpUpsert = "upsert";
inline constexpr std::string_view kOpDelete = "delete";

// The vault_device list of refused records: an object from record id to the
// refused payload's length, in stored order. Absent, not JSON or not an
// object: an empty object.
Json load_oversize_items(sync::Connection& conn);

// The key epoch stamped on item upserts: the block's epoch from version 2
// on, else 1 (also without a row, a block, or for a block that does not read).
std::uint64_t load_vault_kdf_block(sync::Connection& conn, std::string_view scope);

// Queues one record. `op` is "upsert" or "delete"; a delete stores the
// fields null (its payload only counts against the cap). A payload over the
// cap is not queued and not an error: the record joins oversize_items.
// A further upsert of a record with a queued upsert (and no queued delete)
// replaces it and keeps the oldest entry's base version.
void enqueue_vault_record(sync::Connection& conn, std::string_view scope, std::string_view entity_id,
                          std::string_view op, std::string_view vault_id, std::string_view payload,
                          std::optional<std::int64_t> base_version);

// Queues the deletion of an item made at `deleted_at` (milliseconds). With
// the data key, the deletion sealed with its time goes out first, as an
// upsert, so the cloud keeps it with the deleted record; then the "delete".
// Without a key (an empty span) only the "delete", which readers order by
// the cloud's stamp. Every deletion of a vault item is queued through here.
void enqueue_vault_deletion(sync::Connection& conn, std::string_view scope, std::string_view item_id,
                            std::string_view vault_id, std::int64_t deleted_at,
                            std::optional<std::int64_t> base_version, std::span<const std::byte> key);

// After the queued upserts of the scope (or of `item_id`) were dropped for a
// new key: each queued "delete" of an item is queued again behind its
// deletion sealed under `key` with the tombstone's time (the entry's time
// when the scope holds no tombstone of it).
void reseal_queued_deletions(sync::Connection& conn, std::string_view scope, std::string_view vault_id,
                             std::span<const std::byte> key, std::optional<std::string_view> item_id);

// The payload text of a queued upsert's fields (`{"set":{"payload":...}}`),
// nullopt for fields that hold none.
std::optional<std::string> queued_upsert_payload(std::string_view fields_text);

// The time of the latest deletion of an item queued here, nullopt when none
// is: a sealed deletion is timed by `sealed_time` (one it cannot time counts
// as the latest there can be), a "delete" queued without one by its entry.
std::optional<std::int64_t> latest_queued_deletion(
    sync::Connection& conn, std::string_view scope, std::string_view item_id,
    const std::function<std::optional<std::int64_t>(std::string_view)>& sealed_time);

// Drops the queued deletions of an item (its "delete" entries and the sealed
// deletions queued ahead of them), for an item that a later version brought
// back: a deletion that lost must not go out and remove that version from
// the cloud.
void drop_queued_deletion(sync::Connection& conn, std::string_view scope, std::string_view item_id);

// One upsert of the re-encryption sweep, stamped with the given key epoch
// and marked `sweep`: no folding and no oversize bookkeeping; a payload over
// the cap is passed over silently.
void enqueue_vault_sweep_record(sync::Connection& conn, std::string_view scope, std::string_view entity_id,
                                std::string_view vault_id, std::string_view payload, std::int64_t base_version,
                                std::uint64_t key_epoch);

// enqueue_vault_record for many records of one scope in one transaction (a
// re-key): the key epoch and the list of refused records are read once, not
// per record, and the list is written back once by finish(). The entries
// and the list end up as calling enqueue_vault_record for each in turn.
// The key block must not change between the first enqueue and finish().
class VaultRecordQueue {
public:
    VaultRecordQueue(sync::Connection& conn, std::string_view scope) : conn_(conn), scope_(scope) {}
    VaultRecordQueue(const VaultRecordQueue&) = delete;
    VaultRecordQueue& operator=(const VaultRecordQueue&) = delete;

    void enqueue(std::string_view entity_id, std::string_view op, std::string_view vault_id, std::string_view payload,
                 std::optional<std::int64_t> base_version);
    // enqueue_vault_deletion through this queue.
    void enqueue_deletion(std::string_view item_id, std::string_view vault_id, std::int64_t deleted_at,
                          std::optional<std::int64_t> base_version, std::span<const std::byte> key);
    // For a caller that knows no upsert of the record is queued and built
    // the fields with upsert_fields from a payload within the cap: writes
    // the entry as enqueue() would, without its look-ups.
    void enqueue_built_upsert(std::string_view entity_id, std::string_view fields_text,
                              std::optional<std::int64_t> base_version);
    // Writes the list of refused records when it changed.
    void finish();

    // The compact "fields" text of an upsert; `key_epoch` for items, none
    // for the meta record.
    static std::string upsert_fields(std::string_view payload, std::string_view vault_id,
                                     std::optional<std::uint64_t> key_epoch);

private:
    Json& oversize();

    sync::Connection& conn_;
    std::string scope_;
    std::optional<std::uint64_t> key_epoch_;
    std::optional<Json> oversize_;
    bool oversize_changed_ = false;
};

}  // namespace zolvet::vault_sync
