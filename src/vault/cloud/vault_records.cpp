/*
 * Holds the SQL helpers behind the vault's sync bookkeeping in vault_items, vault_incoming, the
 * outbox and sync_state. None of them opens a transaction, so a caller that needs several changes
 * to stand or fall together has to open one. That matters above all for move_vault_scope_rows,
 * whose statements depend on each other's order.
 */
#include "vault/cloud/vault_records.h"

#include <charconv>
#include <exception>
#include <string>

#include "sync/db/scope_generation.h"
#include "vault/cloud/outbox_writer.h"

namespace zolvet::vault_sync {

std::optional<std::int64_t> parse_decimal_i64(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    // The plus sign is dropped because std::from_chars accepts only a minus. "+42" gives 42,
    // "-9223372036854775808" keeps its sign and just fits, and "9223372036854775808" is out of
    // range and gives nullopt.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Parsed with its sign so that the most negative value fits.
    std::string signed_text = (negative ? "-" : "") + std::string(digits);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
    if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
    return value;
}

std::int64_t count_scope_vault_items(sync::Connection& conn, std::string_view scope) {
    return conn.query_one<std::int64_t>("SELECT COUNT(*) FROM vault_items WHERE workspace_id = ?1 AND deleted = 0",
                                        scope);
}

std::optional<std::int64_t> oldest_vault_incoming_at(sync::Connection& conn) {
    // MIN over an empty table still returns one row, holding NULL, so query_one with an optional
    // value covers the empty case.
    return conn.query_one<std::optional<std::int64_t>>("SELECT MIN(received_at) FROM vault_incoming");
}

void delete_vault_incoming_rows(sync::Connection& conn, std::span<const std::int64_t> seqs) {
    for (std::int64_t seq : seqs) conn.execute("DELETE FROM vault_incoming WHERE seq = ?1", seq);
}

std::int64_t sweep_vault_tombstones(sync::Connection& conn, std::string_view scope, std::int64_t cutoff_ms) {
    // The age test is strict, so a tombstone stamped exactly at the cutoff stays. The NOT EXISTS
    // part keeps a row that an outbox entry of the same scope still refers to.
    return conn.execute(
        "DELETE FROM vault_items WHERE workspace_id = ?1 AND deleted = 1 AND updated_at < ?2 "
        "AND server_seq IS NOT NULL AND NOT EXISTS (SELECT 1 FROM outbox o WHERE o.workspace_id = ?1 "
        "AND o.entity_type = ?3 AND o.entity_id = vault_items.id)",
        scope, cutoff_ms, kVaultRecordsEntity);
}

void ack_vault_item_row(sync::Connection& conn, std::string_view id, std::optional<std::int64_t> version,
                        std::optional<std::int64_t> server_seq) {
    if (!version && !server_seq) return;
    conn.execute(
        "UPDATE vault_items SET version = COALESCE(?2, version), server_seq = COALESCE(?3, server_seq) "
        "WHERE id = ?1",
        id, version, server_seq);
}

void move_vault_scope_rows(sync::Connection& conn, std::string_view from_scope, std::string_view to_scope) {
    // More than a shortcut: with equal ids the second sync_state delete below would match each of
    // the scope's own rows and drop its cursors.
    if (from_scope == to_scope) return;
    // Both scopes' rows and cursors change hands.
    sync::raise_scope_generation(from_scope);
    sync::raise_scope_generation(to_scope);
    conn.execute("UPDATE vault_meta SET workspace_id = ?2 WHERE workspace_id = ?1", from_scope, to_scope);
    conn.execute("UPDATE vault_items SET workspace_id = ?2 WHERE workspace_id = ?1", from_scope, to_scope);
    conn.execute("UPDATE outbox SET workspace_id = ?2 WHERE workspace_id = ?1 AND entity_type = ?3", from_scope,
                 to_scope, kVaultRecordsEntity);
    // The engine may already have pulled the target scope (after a
    // disenrolment, or before a rescue): a plain move would hit the key
    // (workspace_id, target) and fail on every later try. One row stays,
    // the one with the lower cursor: pulling again is harmless, skipping
    // changes is not.
    constexpr std::string_view kCursor = "CAST(COALESCE({}.pull_cursor, '0') AS INTEGER)";
    // Puts a table alias into the expression, so "f" gives CAST(COALESCE(f.pull_cursor, '0') AS
    // INTEGER). The cast matters because as text "10" would sort before "9".
    auto cursor = [&](std::string_view alias) {
        std::string out(kCursor);
        out.replace(out.find("{}"), 2, alias);
        return out;
    };
    // Drops the target scope's row only where the source cursor is lower. With source 5 and target
    // 9 the 9 goes and the 5 is moved over; with 9 and 5 nothing goes here and the next statement
    // removes the 9. On equal cursors the target's row stays.
    conn.execute("DELETE FROM sync_state WHERE workspace_id = ?2 AND target IN (SELECT t.target FROM sync_state t "
                 "JOIN sync_state f ON f.target = t.target AND f.workspace_id = ?1 WHERE t.workspace_id = ?2 AND " +
                     cursor("f") + " < " + cursor("t") + ")",
                 from_scope, to_scope);
    // Has to follow the delete above. Run first, it would drop the source row of each shared
    // target whatever its cursor.
    conn.execute(
        "DELETE FROM sync_state WHERE workspace_id = ?1 AND target IN "
        "(SELECT target FROM sync_state WHERE workspace_id = ?2)",
        from_scope, to_scope);
    conn.execute("UPDATE sync_state SET workspace_id = ?2 WHERE workspace_id = ?1", from_scope, to_scope);
}

std::optional<std::int64_t> vault_last_synced_at(sync::Connection& conn) noexcept {
    try {
        std::optional<std::string> text = vault_core::vault_device_get(conn, kLastSyncedAtKey);
        if (!text) return std::nullopt;
        return parse_decimal_i64(*text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void clear_vault_last_synced_at(sync::Connection& conn) {
    conn.execute("DELETE FROM vault_device WHERE key = ?1", kLastSyncedAtKey);
}

}  // namespace zolvet::vault_sync
