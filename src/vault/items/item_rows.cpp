/*
 * Reads and writes vault_items rows and builds the sealed payload with which a row is queued for
 * sync. Reads that return whole rows share one column list and one decoder. Whole-row writes end
 * in upsert_vault_item_row_with_payload, which notes the version being replaced, writes the row,
 * then queues an outbox entry if it was given a payload. Tombstones are made in place by a
 * separate UPDATE and queue their own deletion. Apart from replace_vault_scope_rows, the writers
 * here open no savepoint, so a caller that needs the row and its outbox entry to land together
 * must hold one.
 */
#include "vault/items/item_rows.h"

#include <limits>
#include <string>

#include <fmt/format.h>

#include "core/error.h"
#include "core/iso8601.h"
#include "sync/db/scope_generation.h"
#include "vault/cloud/outbox_writer.h"
#include "vault/crypto/aad.h"
#include "vault/crypto/envelope.h"
#include "vault/crypto/wire.h"
#include "vault/items/savepoint.h"
#include "vault/session/meta.h"
#include "vault/session/scope_key.h"

namespace zolvet::vault {
namespace {

// read_item_row is handed just the statement, so keep this column order in step with it and with
// the listing query in item_list.cpp, which spells out the same list.
constexpr std::string_view kSelectItem =
    "SELECT id, workspace_id, vault_id, item_type, name, idx, favorite, sync_mode,\n"
    "created_at, nonce, data, updated_at, version, deleted, server_seq\n";

// The wire payload of a live row: its sealed body as stored, and its
// metadata (with the compact index when the body opens) sealed now.
// `opened`: the row's body, when the caller has just opened it.
std::string upsert_payload(const VaultItemRow& row, std::span<const std::byte> key, const Json* opened = nullptr) {
    Json meta = item_metadata(row);
    Json padded;
    bool indexed = false;
    // A body passed in `opened` is indexed without looking at the row's nonce and data; otherwise
    // both must be present before they are dereferenced.
    if (opened || (row.nonce && row.data)) {
        try {
            Json read;
            if (!opened) {
                read = vault_core::vault_decrypt(key, vault_core::item_aad(row.vault_id, row.id), *row.nonce,
                                                 *row.data);
            }
            padded = vault_core::build_item_index(meta, opened ? *opened : read);
            indexed = true;
        } catch (const Error&) {
            // A body that does not open is published without its index.
        }
    }
    // Reached without an index when the row has no body, or when opening or indexing it threw. The
    // try passes `meta` on without moving it, so it is still whole for this fallback.
    if (!indexed) padded = vault_core::pad_payload_json(std::move(meta));
    vault_core::SealedEnvelope sealed =
        vault_core::seal_vault_json(key, vault_core::item_meta_aad(row.vault_id, row.id), padded);
    // A row without a body is published with empty strings for its nonce and ciphertext instead of
    // failing.
    return vault_core::build_item_payload(row.nonce.value_or(""), row.data.value_or(""), sealed.nonce,
                                          sealed.ciphertext, row.item_type);
}

}  // namespace

// Uses the row's plain columns alone, so it needs no key and works for a row whose body does not
// open.
Json item_metadata(const VaultItemRow& row) {
    Json meta = Json::object();
    meta["type"] = row.item_type;
    meta["name"] = row.name;
    meta["rev"] = row.version;
    meta["createdAt"] = row.created_at;
    meta["sync"] = row.sync_mode;
    meta["favorite"] = row.favorite;
    // The row's own time, sealed: a device ordering versions of the item
    // trusts it over the time the cloud stamps on the record, so a record
    // served again later does not pass for a newer edit. Milliseconds, in
    // the form readers of whole seconds pass over for the cloud's time.
    meta["updatedAt"] = format_iso8601_ms(row.updated_at);
    return meta;
}

// Both id and scope must match, so an id held by another scope reads as absent. Tombstones are
// returned too: callers test `deleted` themselves.
std::optional<VaultItemRow> load_vault_item_row(sync::Connection& conn, std::string_view scope,
                                                std::string_view item_id) {
    sync::Statement st =
        conn.prepare(std::string(kSelectItem) + "FROM vault_items WHERE id = ?1 AND workspace_id = ?2");
    st.bind_all(item_id, scope);
    if (!st.step()) return std::nullopt;
    return read_item_row(st);
}

std::optional<VaultSnapshot> list_vault_item_rows(sync::Connection& conn, std::string_view scope) {
    std::optional<VaultMetaRow> meta = load_vault_meta(conn, scope);
    // The meta row decides: without it the answer is nullopt even if item rows of the scope exist.
    if (!meta) return std::nullopt;
    VaultSnapshot out{std::move(*meta), {}};
    sync::Statement st =
        conn.prepare(std::string(kSelectItem) + "FROM vault_items WHERE workspace_id = ?1 ORDER BY id");
    st.bind(1, scope);
    while (st.step()) out.items.push_back(read_item_row(st));
    return out;
}

std::string vault_item_upsert_payload(const VaultItemRow& row, std::span<const std::byte> key) {
    return upsert_payload(row, key);
}

std::string vault_item_upsert_payload(const VaultItemRow& row, std::span<const std::byte> key, const Json& body) {
    return upsert_payload(row, key, &body);
}

// Pass the last id of one slice as `after` for the next; the comparison is strict, so that row is
// not repeated. With ids a, b, c and a limit of 2, the first call gives a and b, and the call
// after b gives c. A null `after` switches the filter off.
std::vector<VaultItemRow> vault_item_rows_after(sync::Connection& conn, std::string_view scope,
                                                const std::optional<std::string>& after, std::int64_t limit) {
    sync::Statement st = conn.prepare(std::string(kSelectItem) +
                                      "FROM vault_items WHERE workspace_id = ?1 AND (?2 IS NULL OR id > ?2) "
                                      "ORDER BY id LIMIT ?3");
    st.bind_all(scope, after, limit);
    std::vector<VaultItemRow> rows;
    while (st.step()) rows.push_back(read_item_row(st));
    return rows;
}

void upsert_vault_item_row(sync::Connection& conn, const VaultItemRow& row,
                           std::optional<std::span<const std::byte>> key) {
    // Checked here before the costly sealing, and again in the function below, which callers can
    // also reach directly.
    vault_core::check_json_object_column("vault_items", "idx", row.idx);
    std::optional<std::string> payload;
    // For a tombstone the fixed text just signals that an entry is due: the function below tests
    // that a payload is present, then queues a deletion without reading the text.
    if (key && !row.deleted) payload = upsert_payload(row, *key);
    else if (key) payload = std::string(vault_core::deleted_item_payload());
    upsert_vault_item_row_with_payload(conn, row, payload, nullptr, key.value_or(std::span<const std::byte>()));
}

void upsert_vault_item_row_with_payload(sync::Connection& conn, const VaultItemRow& row,
                                        const std::optional<std::string>& payload,
                                        vault_sync::VaultRecordQueue* queue, std::span<const std::byte> key) {
    vault_core::check_json_object_column("vault_items", "idx", row.idx);

    // Must be read before the upsert overwrites both columns. Replacing version 4 that has a
    // server_seq queues base version 4; with server_seq NULL, or no earlier row, the base stays
    // empty. The lookup goes by id alone, like the conflict target below, so it also finds a row
    // that is about to move from another scope.
    std::optional<std::int64_t> base_version;
    {
        sync::Statement prev = conn.prepare("SELECT version, server_seq FROM vault_items WHERE id = ?1");
        prev.bind(1, row.id);
        if (prev.step() && !prev.column_is_null(1)) base_version = prev.get<std::int64_t>(0);
    }

    // A conflict replaces every column but the id, server_seq and created_at included. A caller
    // changing an existing row should therefore start from the loaded row, or those values are
    // lost.
    sync::Statement st = conn.prepare(
        "INSERT INTO vault_items (id, workspace_id, vault_id, item_type, name, idx, favorite, sync_mode, created_at, "
        "nonce, data, updated_at, version, deleted, server_seq)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)\n"
        "ON CONFLICT(id) DO UPDATE SET workspace_id = excluded.workspace_id, vault_id = excluded.vault_id, "
        "item_type = excluded.item_type, name = excluded.name, idx = excluded.idx, favorite = excluded.favorite, "
        "sync_mode = excluded.sync_mode, created_at = excluded.created_at, nonce = excluded.nonce, "
        "data = excluded.data, updated_at = excluded.updated_at, version = excluded.version, "
        "deleted = excluded.deleted, server_seq = excluded.server_seq");
    st.bind_all(row.id, row.workspace_id, row.vault_id, row.item_type, row.name, row.idx, row.favorite, row.sync_mode,
                row.created_at, row.nonce, row.data, row.updated_at, row.version, row.deleted, row.server_seq);
    st.run();

    // Without a payload the write stays local; replace_vault_scope_rows relies on this to restore
    // rows without queueing them.
    if (!payload) return;
    std::optional<vault_sync::VaultRecordQueue> own;
    if (!queue) queue = &own.emplace(conn, row.workspace_id);
    if (row.deleted) {
        queue->enqueue_deletion(row.id, row.vault_id, row.updated_at, base_version, key);
    } else {
        queue->enqueue(row.id, vault_sync::kOpUpsert, row.vault_id, *payload, base_version);
    }
    // Only a queue created here is finished here. One passed in stays open for the caller's
    // further rows, and finishing it is left to the caller.
    if (own) own->finish();
}

bool tombstone_item_row(sync::Connection& conn, std::string_view scope, std::string_view item_id,
                        std::int64_t now_ms, std::optional<std::span<const std::byte>> queue) {
    struct Previous {
        std::string vault_id;
        std::optional<std::int64_t> server_seq;
        std::int64_t version = 0;
    };
    // Read before the UPDATE, which raises the version: the queued deletion needs the version the
    // row had until now.
    std::optional<Previous> previous;
    {
        sync::Statement st = conn.prepare(
            "SELECT vault_id, version, server_seq FROM vault_items\n"
            "WHERE id = ?1 AND workspace_id = ?2 AND deleted = 0");
        st.bind_all(item_id, scope);
        if (st.step()) {
            // The struct's order differs from the SELECT's: column 2 is server_seq and column 1 is
            // the version.
            previous = Previous{st.get<std::string>(0), st.get<std::optional<std::int64_t>>(2),
                                st.get<std::int64_t>(1)};
        }
    }
    // The `deleted = 0` condition makes a repeated call harmless: it changes no row, so the
    // version is not raised again, no second deletion is queued and the answer is false.
    std::int64_t changed = conn.execute(
        "UPDATE vault_items\n"
        "SET nonce = NULL, data = NULL, deleted = 1, updated_at = ?1, version = version + 1\n"
        "WHERE id = ?2 AND workspace_id = ?3 AND deleted = 0",
        now_ms, item_id, scope);
    if (!queue || changed == 0) return changed != 0;
    if (!previous) throw Error("tombstone_item_row: row vanished between read and write");
    std::optional<std::int64_t> base_version;
    // A row at version 3 that has a server_seq becomes a tombstone at version 4 and queues base
    // version 3. Without a server_seq the deletion goes out with no base.
    if (previous->server_seq) base_version = previous->version;
    vault_sync::enqueue_vault_deletion(conn, scope, item_id, previous->vault_id, now_ms, base_version, *queue);
    return true;
}

ScopeItemSummary count_live_items(const VaultSession& session, sync::Connection& conn, std::string_view scope) {
    ScopeItemSummary summary;
    // Set before anything that can fail, so the early returns below still report whether the
    // session holds the key.
    summary.has_key = session.unlocked();
    std::optional<VaultMetaRow> meta;
    try {
        meta = load_vault_meta(conn, scope);
    } catch (const Error&) {
        return summary;
    }
    if (!meta) return summary;
    summary.has_meta = true;
    try {
        std::int64_t count = conn.query_one<std::int64_t>(
            "SELECT COUNT(*) FROM vault_items WHERE workspace_id = ?1 AND deleted = 0 AND item_type != 'passkey'",
            scope);
        // The count is clamped to the 32-bit field instead of wrapping: 4294967296 is reported as
        // 4294967295, not 0.
        constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
        summary.live_items = count < 0 ? 0 : count > kMax ? kMax : static_cast<std::uint32_t>(count);
    } catch (const Error&) {
        summary.live_items = 0;
    }
    try {
        summary.has_kdf = load_scope_kdf_checked(*meta);
    } catch (const Error&) {
        summary.has_kdf = true;
    }
    return summary;
}

void replace_vault_scope_rows(sync::Connection& conn, const VaultMetaRow& meta,
                              const std::vector<VaultItemRow>& items) {
    // Every row must be the scope's own: a row naming another scope, or an
    // id another scope's row holds, would move or overwrite that scope's
    // data (the write keys rows by id alone).
    for (const VaultItemRow& row : items) {
        if (row.workspace_id != meta.workspace_id) {
            throw Error(fmt::format("vault snapshot corrupt: item {} names scope {}, not {}", row.id,
                                    row.workspace_id, meta.workspace_id));
        }
        if (auto owner = conn.query_optional<std::string>(
                "SELECT workspace_id FROM vault_items WHERE id = ?1 AND workspace_id <> ?2", row.id,
                meta.workspace_id)) {
            throw Error(fmt::format("vault snapshot corrupt: item {} belongs to scope {}", row.id, *owner));
        }
    }
    // Both checks above have passed for the whole list by now, so a bad row at its end is reported
    // before anything is deleted.
    Savepoint tx(conn);
    sync::raise_scope_generation(meta.workspace_id);
    // The old rows go first, since upserts alone would leave behind items the snapshot does not
    // hold. The upserts then run without a key, so nothing is queued and each server_seq is kept
    // as the snapshot has it.
    conn.execute("DELETE FROM vault_items WHERE workspace_id = ?1", meta.workspace_id);
    conn.execute("DELETE FROM vault_meta WHERE workspace_id = ?1", meta.workspace_id);
    insert_vault_meta(conn, meta);
    for (const VaultItemRow& row : items) upsert_vault_item_row(conn, row, std::nullopt);
    tx.commit();
}

}  // namespace zolvet::vault
