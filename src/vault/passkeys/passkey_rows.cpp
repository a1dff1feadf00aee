/*
 * Keeps passkeys as sealed vault rows tied to a login by the loginId in their record. Reading goes
 * from the table through open_passkey_rows, which decrypts and validates, to
 * passkey_payload_for_item, which puts the records back into a login. Writing goes through
 * write_passkey_row, which validates, seals and stores. That function does not decide about sync
 * itself: callers ask passkey_rows_sync_enabled and pass the answer as the queue flag. Tombstoning
 * and counting work from the idx column alone and open no record.
 */
#include "vault/passkeys/passkey_rows.h"

#include <optional>

#include "core/error.h"
#include "core/log.h"
#include "vault/crypto/aad.h"
#include "vault/crypto/passkey_records.h"
#include "vault/crypto/wire.h"
#include "vault/items/item_index.h"
#include "vault/items/item_rows.h"
#include "vault/items/savepoint.h"
#include "vault/items/sync_mode.h"
#include "vault/session/meta.h"
#include "vault/session/scope_key.h"

namespace zolvet::vault {
namespace {

constexpr std::string_view kLogTarget = "zolvet::vault";
constexpr std::string_view kPasskeyType = "passkey";
constexpr std::string_view kPasskeyRowName = "__passkey";

}  // namespace

std::vector<OpenedPasskeyRow> load_passkey_rows(sync::Connection& conn, std::string_view scope,
                                                std::string_view vault_id, std::span<const std::byte> key) {
    sync::Statement st = conn.prepare(
        "SELECT id, workspace_id, vault_id, item_type, name, idx, favorite, sync_mode, created_at, nonce, data, "
        "updated_at, version, deleted, server_seq\n"
        "FROM vault_items WHERE workspace_id = ?1 AND item_type = 'passkey' AND deleted = 0 ORDER BY id");
    st.bind(1, scope);
    std::vector<VaultItemRow> rows;
    while (st.step()) rows.push_back(read_item_row(st));
    return open_passkey_rows(std::move(rows), vault_id, key);
}

// Takes the rows by value and moves each one that opens into the result. A row that fails is only
// left out of the result, so one bad record does not hide the others.
std::vector<OpenedPasskeyRow> open_passkey_rows(std::vector<VaultItemRow> rows, std::string_view vault_id,
                                                std::span<const std::byte> key) {
    std::vector<OpenedPasskeyRow> out;
    for (VaultItemRow& row : rows) {
        if (!row.nonce || !row.data) continue;
        Json record;
        try {
            // The vault id and row id used here must be the ones write_passkey_row sealed with; a
            // payload placed under another row id is not expected to open.
            record = vault_core::vault_decrypt(key, vault_core::item_aad(vault_id, row.id), *row.nonce, *row.data);
        } catch (const Error& e) {
            log::warn(kLogTarget, "vault: passkey record {} does not open: {}", row.id, e.what());
            continue;
        }
        try {
            vault_core::validate_passkey_record(record);
        } catch (const Error&) {
            log::warn(kLogTarget, "vault: passkey record {} is not one, left as it is", row.id);
            continue;
        }
        out.emplace_back(std::move(row), std::move(record));
    }
    return out;
}

// Passes on the records of all given rows; picking those that name the login is left to the merge,
// so callers need not filter first.
Json passkey_payload_for_item(std::string_view login_id, const Json& login, const std::vector<OpenedPasskeyRow>& rows) {
    std::vector<Json> records;
    records.reserve(rows.size());
    for (const auto& [row, record] : rows) records.push_back(record);
    return vault_core::merge_passkeys_into_login(login_id, login, records);
}

void write_passkey_row(sync::Connection& conn, std::string_view scope, std::string_view vault_id,
                       std::span<const std::byte> key, std::string_view sync_mode, bool queue, std::string_view row_id,
                       const Json& record) {
    // Checked before anything is sealed or stored, so an invalid record leaves the existing row as
    // it was.
    vault_core::validate_passkey_record(record);
    // The earlier row may be live or a tombstone. Its creation time and server_seq carry over and
    // its version goes up by one: a tombstone at version 3 comes back as a live row at version 4.
    // Without an earlier row the version starts at 1 with no server_seq.
    std::optional<VaultItemRow> earlier = load_vault_item_row(conn, scope, row_id);
    vault_core::SealedEnvelope sealed =
        vault_core::seal_vault_json(key, vault_core::item_aad(vault_id, row_id), record);

    VaultItemRow row;
    row.id = std::string(row_id);
    row.workspace_id = std::string(scope);
    row.vault_id = std::string(vault_id);
    row.item_type = std::string(kPasskeyType);
    row.name = std::string(kPasskeyRowName);
    // Tombstoning and counting look up loginId in this index without opening the record. A row
    // whose index lacks it would be missed by both, though loading would still find it.
    row.idx = to_compact(build_search_text(kPasskeyType, record));
    row.favorite = false;
    row.sync_mode = std::string(sync_mode);
    row.created_at = earlier ? earlier->created_at : now_utc_text();
    row.nonce = std::move(sealed.nonce);
    row.data = std::move(sealed.ciphertext);
    row.updated_at = now_ms_clamped();
    row.version = earlier ? earlier->version + 1 : 1;
    row.deleted = false;
    row.server_seq = earlier ? earlier->server_seq : std::nullopt;
    // The key doubles as the queue switch: without it the row is stored but not queued.
    std::optional<std::span<const std::byte>> queue_key;
    if (queue) queue_key = key;
    upsert_vault_item_row(conn, row, queue_key);
}

// Both conditions are needed: the mode, judged against the vault's sync default, must be on, and
// the meta row must have a kdf block. A missing meta row is an error, not a "no".
bool passkey_rows_sync_enabled(sync::Connection& conn, std::string_view scope, std::string_view sync_mode) {
    std::optional<VaultMetaRow> meta = load_vault_meta(conn, scope);
    if (!meta) throw Error(std::string(kVaultLocked));
    return sync_is_on(sync_mode, meta->sync_default) && meta->kdf.has_value();
}

// Despite its name this changes no sync mode; it deletes. The login is matched through the index,
// so rows whose payload no longer opens are tombstoned as well.
void passkey_rows_sync_mode(sync::Connection& conn, std::string_view scope, std::string_view login_id,
                            bool login_queued, std::span<const std::byte> key) {
    struct PasskeyRow {
        std::string id;
        std::string sync_mode;
        std::optional<std::int64_t> server_seq;
    };
    // The matches are read into memory and the statement is closed before the first tombstone is
    // written, so the table is not changed under an open query.
    std::vector<PasskeyRow> rows;
    {
        sync::Statement st = conn.prepare(
            "SELECT id, sync_mode, server_seq FROM vault_items WHERE workspace_id = ?1 AND item_type = 'passkey' "
            "AND deleted = 0 AND json_extract(idx, '$.loginId') = ?2");
        st.bind_all(scope, login_id);
        while (st.step()) {
            rows.push_back({st.get<std::string>(0), st.get<std::string>(1), st.get<std::optional<std::int64_t>>(2)});
        }
    }
    for (const PasskeyRow& row : rows) {
        bool syncs = passkey_rows_sync_enabled(conn, scope, row.sync_mode);
        // The test on server_seq asks whether there is one, not what its value is. When the login
        // is not queued, a syncing row with server_seq 12 has its deletion queued, while a row
        // without one gets only a local tombstone.
        bool queue = login_queued || (row.server_seq && syncs);
        tombstone_item_row(conn, scope, row.id, now_ms_clamped(),
                           queue ? std::optional<std::span<const std::byte>>(key) : std::nullopt);
    }
}

void apply_passkey_sync_mode(sync::Connection& conn, std::string_view scope, std::string_view vault_id,
                             std::span<const std::byte> key, std::string_view login_id, std::string_view sync_mode) {
    // The login is matched inside the opened records, unlike in the tombstoning above, so a row
    // that does not open keeps its old mode.
    std::vector<OpenedPasskeyRow> own = parse_passkeys_array(load_passkey_rows(conn, scope, vault_id, key), login_id);
    // Worked out once from the new mode, since every row written below takes that mode. If it does
    // not sync, the rows are rewritten without being queued.
    bool syncs = passkey_rows_sync_enabled(conn, scope, sync_mode);
    // One savepoint spans all the rows and is committed after the last, so the login's rows change
    // mode together.
    Savepoint tx(conn);
    for (const auto& [row, record] : own) {
        if (row.sync_mode == sync_mode) continue;
        write_passkey_row(conn, scope, vault_id, key, sync_mode, syncs, row.id, record);
    }
    tx.commit();
}

bool load_item_row_for_passkeys(sync::Connection& conn, std::string_view scope, std::string_view item_id) {
    std::optional<VaultItemRow> row = load_vault_item_row(conn, scope, item_id);
    return row && row->item_type == kPasskeyType;
}

// Counts from the index without a key, so rows that would not open are included. Rows without a
// loginId form a NULL group, which is dropped in the loop.
PasskeyCounts count_passkeys_by_login(sync::Connection& conn, std::string_view scope) {
    sync::Statement st = conn.prepare(
        "SELECT json_extract(idx, '$.loginId'), COUNT(*) FROM vault_items\n"
        "              WHERE workspace_id = ?1 AND item_type = 'passkey' AND deleted = 0 GROUP BY 1");
    st.bind(1, scope);
    PasskeyCounts counts;
    while (st.step()) {
        if (st.column_type(0) == sync::ColumnType::Null) continue;
        std::int64_t n = st.get<std::int64_t>(1);
        counts[st.column_text(0)] = n < 0 ? 0 : n;
    }
    return counts;
}

// Leaves the envelope as it is when it has no text id, no index object or no rows counted for its
// login; it does not create an index.
void add_passkey_count(Json& envelope, const PasskeyCounts& counts) {
    if (counts.empty()) return;
    auto id = envelope.find("id");
    if (id == envelope.end() || !id->is_string()) return;
    auto found = counts.find(id->get_ref<const std::string&>());
    if (found == counts.end() || found->second <= 0) return;
    auto index = envelope.find("index");
    if (index == envelope.end() || !index->is_object()) return;
    // The row count is added to the number already in the index, not put in its place: an index
    // saying 1 and two rows give 3. A missing, negative or non-integer number counts as 0. A
    // second call on the same envelope would add the rows again, so call it once for each.
    std::int64_t previous = 0;
    auto current = index->find("passkeyCount");
    if (current != index->end()) {
        if (current->is_number_unsigned()) {
            previous = static_cast<std::int64_t>(current->get<std::uint64_t>());
        } else if (current->is_number_integer() && current->get<std::int64_t>() >= 0) {
            previous = current->get<std::int64_t>();
        }
    }
    (*index)["passkeyCount"] = found->second + previous;
}

}  // namespace zolvet::vault
