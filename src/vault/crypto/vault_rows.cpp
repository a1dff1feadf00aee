/*
 * Reads the staged incoming payloads and reads or writes the per-device settings with plain SQL on
 * the caller's connection. The id list and the row list are meant to be used in turn: the first
 * names the items in arrival order, the second fetches one item's rows.
 */
#include "vault/crypto/vault_rows.h"

namespace zolvet::vault_core {

std::vector<std::string> list_vault_incoming_item_ids(sync::Connection& conn) {
    // Grouping leaves one row per id, placed by its smallest seq: rows 1 A, 2 B, 3 A give A, B.
    sync::Statement st = conn.prepare("SELECT item_id FROM vault_incoming GROUP BY item_id ORDER BY MIN(seq)");
    std::vector<std::string> ids;
    while (st.step()) ids.push_back(st.get<std::string>(0));
    return ids;
}

std::vector<VaultIncomingRow> list_vault_incoming_rows(sync::Connection& conn, std::string_view item_id) {
    sync::Statement st = conn.prepare(
        "SELECT seq, item_id, source, deleted, data, vault_id, version, server_seq, updated_at "
        "FROM vault_incoming WHERE item_id = ?1 ORDER BY seq");
    st.bind(1, item_id);
    std::vector<VaultIncomingRow> rows;
    while (st.step()) {
        VaultIncomingRow r;
        // The column numbers follow the order of the SELECT list, so both must be changed
        // together.
        r.seq = st.get<std::int64_t>(0);
        r.item_id = st.get<std::string>(1);
        r.source = st.get<std::string>(2);
        r.deleted = st.get<bool>(3);
        r.data = st.get<std::string>(4);
        // The optional types keep a NULL apart from an empty text or a zero.
        r.vault_id = st.get<std::optional<std::string>>(5);
        r.version = st.get<std::optional<std::int64_t>>(6);
        r.server_seq = st.get<std::optional<std::int64_t>>(7);
        r.updated_at = st.get<std::int64_t>(8);
        rows.push_back(std::move(r));
    }
    return rows;
}

std::optional<std::string> vault_device_get(sync::Connection& conn, std::string_view key) {
    // A NULL value is no value: callers that fall back on absence (the scope
    // id, the markers) must not read it as an empty text.
    auto value = conn.query_optional<std::optional<std::string>>("SELECT value FROM vault_device WHERE key = ?1", key);
    // The outer optional tells whether a row exists, the inner one whether its value is set; both
    // absences end up as nullopt.
    if (!value) return std::nullopt;
    return std::move(*value);
}

void vault_device_set(sync::Connection& conn, std::string_view key, std::string_view value) {
    // One statement covers both insert and update, so there is no gap between a lookup and a
    // write. SQLite accepts this conflict clause only if `key` has a unique index or is the
    // primary key.
    conn.execute("INSERT INTO vault_device (key, value) VALUES (?1, ?2) "
                 "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                 key, value);
}

}  // namespace zolvet::vault_core
