/*
 * Stores and reads one pull position per workspace and target as a sync_state row. Reading goes
 * through parse_pull_cursor, which turns unusable text into 0, so a pull starts from the beginning
 * instead of failing. Writing merges with the stored value inside a single SQL statement, so no
 * separate read is needed first.
 */
#include "sync/engine/pull_cursor.h"

#include <charconv>
#include <string>

#include "core/clock.h"
#include "sync/db/sqlite.h"

namespace zolvet::sync {

std::int64_t parse_pull_cursor(std::optional<std::string_view> stored) {
    if (!stored) return 0;
    std::string_view text = *stored;
    bool negative = false;
    // from_chars accepts a minus but no plus, so the sign is taken off here and only a minus is
    // put back. A second sign, as in "+-5", then fails the digit check.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
    }
    // Parsed with the sign attached, so the 64-bit minimum still fits.
    std::string signed_text = negative ? "-" + std::string(text) : std::string(text);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
    // Overflow gives 0 as well: 9223372036854775808 is one past the 64-bit maximum and is not
    // clamped to it.
    if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return 0;
    return value;
}

std::int64_t read_pull_cursor(Connection& conn, std::string_view scope, std::string_view target) {
    Statement st = conn.prepare("SELECT pull_cursor FROM sync_state WHERE workspace_id = ?1 AND target = ?2");
    st.bind_all(scope, target);
    if (!st.step()) return 0;
    auto stored = st.get<std::optional<std::string>>(0);
    if (!stored) return 0;
    return parse_pull_cursor(std::string_view(*stored));
}

// The casts make the comparison numeric, since as text "9" would beat "10". With 120 stored, a
// cursor of 95 leaves 120 in place but still refreshes last_pull_at.
void set_pull_cursor(Connection& conn, std::string_view scope, std::string_view target, std::int64_t cursor) {
    // The larger of the stored and the new value wins, so concurrent writers
    // (a pull, a broadcast, a bootstrap) never move the cursor back.
    conn.execute(
        "INSERT INTO sync_state (workspace_id, target, pull_cursor, last_pull_at)\n"
        "         VALUES (?1, ?2, ?3, ?4)\n"
        "         ON CONFLICT(workspace_id, target) DO UPDATE SET\n"
        "           pull_cursor = CAST(MAX(\n"
        "             COALESCE(CAST(sync_state.pull_cursor AS INTEGER), CAST(excluded.pull_cursor AS INTEGER)),\n"
        "             CAST(excluded.pull_cursor AS INTEGER)\n"
        "           ) AS TEXT),\n"
        "           last_pull_at = excluded.last_pull_at",
        scope, target, std::to_string(cursor), std::max<std::int64_t>(now_ms(), 0));
}

std::optional<std::int64_t> read_last_pull_at(Connection& conn, std::string_view scope, std::string_view target) {
    Statement st = conn.prepare("SELECT last_pull_at FROM sync_state WHERE workspace_id = ?1 AND target = ?2");
    st.bind_all(scope, target);
    if (!st.step()) return std::nullopt;
    return st.get<std::optional<std::int64_t>>(0);
}

}  // namespace zolvet::sync
