// The operations that read and write vault_items rows: one row, a whole
// scope, the upsert that also queues the row's outbox entry, the tombstone
// that queues a deletion, the live-item summary of a scope, and the
// replacement of a scope's rows by a snapshot's. They run on the caller's
// connection inside the account-database accessor, often inside the
// caller's transaction; database failures throw sync::SqliteError with the
// database's text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sync/db/sqlite.h"
#include "vault/session/rows.h"
#include "vault/session/vault_state.h"

namespace zolvet::vault_sync {
class VaultRecordQueue;
}

namespace zolvet::vault {

// A scope's meta row with every item row (tombstones included) in id order.
struct VaultSnapshot {
    VaultMetaRow meta;
    std::vector<VaultItemRow> items;
};

std::optional<VaultItemRow> load_vault_item_row(sync::Connection& conn, std::string_view scope,
                                                std::string_view item_id);

// nullopt when the scope has no meta row.
std::optional<VaultSnapshot> list_vault_item_rows(sync::Connection& conn, std::string_view scope);
// Up to `limit` item rows of the scope (tombstones included) in id order,
// after `after` when given: the rows of list_vault_item_rows in slices.
std::vector<VaultItemRow> vault_item_rows_after(sync::Connection& conn, std::string_view scope,
                                                const std::optional<std::string>& after, std::int64_t limit);

// Writes the row exactly as given (an id living in another scope moves).
// With a data key, also queues its outbox entry: for a tombstone its
// deletion, sealed with the row's time (enqueue_vault_deletion), else
// "upsert" with the item's wire payload, the metadata sealed with the
// compact index of the opened body (without it when the body does not open).
// The base version is the previous row's version when that row had reached
// the service (server_seq set). Throws the idx check's
// text ("vault_items.idx ...") before writing anything.
void upsert_vault_item_row(sync::Connection& conn, const VaultItemRow& row,
                           std::optional<std::span<const std::byte>> key);

// The outbox payload upsert_vault_item_row queues for a row under `key`
// (opening, indexing and sealing: no database work), so a long writer can
// build it before it takes the database.
// The item's metadata as vault sync publishes it, and as the drain weighs a
// local row against a staged version.
Json item_metadata(const VaultItemRow& row);

std::string vault_item_upsert_payload(const VaultItemRow& row, std::span<const std::byte> key);
// The same for a row whose body the caller has just opened (or sealed) and
// holds as `body`: it is not opened again.
std::string vault_item_upsert_payload(const VaultItemRow& row, std::span<const std::byte> key, const Json& body);
// upsert_vault_item_row with that payload built already: queued when
// given, else the row is only written. A tombstone queues its deletion,
// sealed with the row's time under `key` when one is given.
// With `queue`, the entry goes through it (a writer of many rows).
void upsert_vault_item_row_with_payload(sync::Connection& conn, const VaultItemRow& row,
                                        const std::optional<std::string>& payload,
                                        vault_sync::VaultRecordQueue* queue = nullptr,
                                        std::span<const std::byte> key = {});

// Turns the live row into a tombstone (nonce and data NULL, version + 1,
// updated_at = `now_ms`); false when the scope holds no live row of the id.
// With `queue` (the data key) the deletion is also queued, sealed with
// `now_ms` under that key (enqueue_vault_deletion); nullopt queues nothing.
bool tombstone_item_row(sync::Connection& conn, std::string_view scope, std::string_view item_id,
                        std::int64_t now_ms, std::optional<std::span<const std::byte>> queue);

struct ScopeItemSummary {
    std::uint32_t live_items = 0;  // not deleted, not passkey records
    bool has_meta = false;
    bool has_key = false;  // the session holds the data key
    bool has_kdf = false;  // a key block is stored (also a damaged one)
};

// Never fails: an unreadable meta row counts as none, a failed count as 0.
ScopeItemSummary count_live_items(const VaultSession& session, sync::Connection& conn, std::string_view scope);

// Makes the meta row's scope hold exactly the given rows, in one
// transaction; no outbox entry is written. A failure leaves the scope as it was.
void replace_vault_scope_rows(sync::Connection& conn, const VaultMetaRow& meta, const std::vector<VaultItemRow>& items);

}  // namespace zolvet::vault
