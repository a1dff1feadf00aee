/*
 * Keeps a per-channel store of chat messages in SQLite and brings it into line with pages fetched
 * from the service. A reconcile works out which sequence range a page accounts for, deletes cached
 * rows in that range that the page does not contain, writes the page, then trims expired and
 * surplus rows, all in one transaction. A load purges expired rows first and then reads the newest
 * ones. The functions share nothing but the table and the caller's connection, and database errors
 * gain a prefix naming the failed step.
 */
#include "sync/account/chat_cache.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <unordered_set>
#include <utility>

namespace zolvet::sync {
namespace {

constexpr std::string_view kExpiryPurgeFailed = "chat cache expiry purge failed: ";
constexpr std::string_view kLoadPrepareFailed = "chat cache load prepare failed: ";
constexpr std::string_view kLoadFailed = "chat cache load failed: ";
constexpr std::string_view kRowFailed = "chat cache row failed: ";
constexpr std::string_view kTxnFailed = "chat cache txn failed: ";
constexpr std::string_view kReconcileDeleteFailed = "chat cache reconcile delete failed: ";
constexpr std::string_view kNotSerializable = "chat cache message not serializable: ";
constexpr std::string_view kUpsertFailed = "chat cache upsert failed: ";
constexpr std::string_view kCapEvictionFailed = "chat cache cap eviction failed: ";
constexpr std::string_view kCommitFailed = "chat cache commit failed: ";
constexpr std::string_view kDeleteFailed = "chat cache delete failed: ";
constexpr std::string_view kClearFailed = "chat cache clear failed: ";

// Runs one step; a database failure comes out as `prefix` + the engine's message.
template <class F>
auto in_step(std::string_view prefix, F&& step) -> decltype(step()) {
    // Only SqliteError is caught, so other exceptions pass through without a prefix. The rethrow
    // keeps the engine's code, so callers can still tell failures apart by it.
    try {
        return step();
    } catch (const SqliteError& e) {
        throw SqliteError(e.code(), std::string(prefix) + e.text());
    }
}

// BETWEEN includes both ends, so the rows at the span's edges are deleted too unless their uid is
// kept.
constexpr std::string_view kSpanDelete =
    "DELETE FROM chat_message_cache WHERE account_id = ?1 AND channel_id = ?2 AND server_seq BETWEEN ?3 AND ?4";

// The conflict key is account, channel and uid, so a message that comes back with a new id or
// sequence number updates its row instead of adding a second one. If a page repeats a uid, the
// later entry wins.
constexpr std::string_view kUpsert =
    "INSERT INTO chat_message_cache (account_id, channel_id, uid, id, server_seq, data, expires_at, cached_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
    "ON CONFLICT (account_id, channel_id, uid) DO UPDATE SET id = excluded.id, server_seq = excluded.server_seq, "
    "data = excluded.data, expires_at = excluded.expires_at, cached_at = excluded.cached_at";

// Rows whose sequence number is not among the channel's newest ?3 numbers.
constexpr std::string_view kCapEviction =
    "DELETE FROM chat_message_cache WHERE account_id = ?1 AND channel_id = ?2 AND server_seq NOT IN ("
    "SELECT server_seq FROM chat_message_cache WHERE account_id = ?1 AND channel_id = ?2 "
    "ORDER BY server_seq DESC LIMIT ?3)";

// Both ends are inclusive.
struct Span {
    std::int64_t lo;
    std::int64_t hi;
};

// The sequence range a page proves complete: its own oldest to newest
// message, raised to the tip for a page of the channel's newest messages. An
// empty page proves nothing unless it reaches the tip.
std::optional<Span> page_span(const std::vector<const CachedMessageIn*>& page, std::optional<std::int64_t> tip) {
    if (page.empty()) {
        // With a tip, an empty page says that nothing exists up to it: every cached row at or
        // below the tip falls in the span, while rows numbered above it stay.
        if (!tip) return std::nullopt;
        return Span{std::numeric_limits<std::int64_t>::min(), *tip};
    }
    auto [lo_it, hi_it] = std::minmax_element(page.begin(), page.end(), [](const auto* a, const auto* b) {
        return *a->server_seq < *b->server_seq;
    });
    // For messages 12, 15 and 19 the span is 12 to 19. A tip of 25 widens it to 12 to 25, so a
    // cached row 22 goes; a tip of 17 changes nothing. Rows below 12 are outside what the page can
    // speak for.
    Span span{*(*lo_it)->server_seq, *(*hi_it)->server_seq};
    if (tip) span.hi = std::max(span.hi, *tip);
    return span;
}

void delete_span(Connection& conn, std::string_view account_id, std::string_view channel_id, Span span,
                 const std::vector<std::string_view>& keep) {
    std::string sql(kSpanDelete);
    if (!keep.empty()) {
        // Unnumbered parameters after ?4 take the numbers 5 onward.
        sql += " AND uid NOT IN (";
        for (std::size_t i = 0; i < keep.size(); ++i) sql += i == 0 ? "?" : ",?";
        sql += ")";
    }
    Statement st = conn.prepare(sql);
    st.bind_all(account_id, channel_id, span.lo, span.hi);
    // Two kept uids give "NOT IN (?,?)" and are bound at 5 and 6, after the four values above.
    int index = 5;
    for (std::string_view uid : keep) st.bind(index++, uid);
    st.run();
}

}  // namespace

std::int64_t purge_expired_chat_cache(Connection& conn, std::int64_t now) {
    return in_step(kExpiryPurgeFailed, [&] {
        // Rows with a null expires_at do not expire; one that expires exactly at now is deleted.
        return conn.execute("DELETE FROM chat_message_cache WHERE expires_at IS NOT NULL AND expires_at <= ?1", now);
    });
}

std::vector<Json> load_cached_messages(Connection& conn, std::string_view account_id, std::string_view channel_id,
                                       std::uint64_t limit, std::int64_t now) {
    // Its own statement, committed at once: the select below must never
    // return a message that is already past its expiry.
    purge_expired_chat_cache(conn, now);
    // The minimum is taken while still unsigned. Casting a huge limit first could make it
    // negative, which SQLite reads as no limit at all.
    auto n = static_cast<std::int64_t>(std::min<std::uint64_t>(limit, kChannelRowCap));
    Statement st = in_step(kLoadPrepareFailed, [&] {
        return conn.prepare(
            "SELECT data FROM chat_message_cache WHERE account_id = ?1 AND channel_id = ?2 "
            "ORDER BY server_seq DESC LIMIT ?3");
    });
    in_step(kLoadFailed, [&] { st.bind_all(account_id, channel_id, n); });
    std::vector<Json> messages;
    in_step(kRowFailed, [&] {
        while (st.step()) {
            // A row that is not JSON is a cache miss for that message, not a failure.
            if (auto data = try_parse_strict(st.column_text(0))) messages.push_back(std::move(*data));
        }
    });
    // The query sorts newest first so that LIMIT cuts off the oldest rows; reversing restores
    // reading order. Unreadable rows still count toward the limit, so 50 rows with two bad ones
    // give 48 messages.
    std::reverse(messages.begin(), messages.end());
    return messages;
}

void reconcile_cached_messages(Connection& conn, std::string_view account_id, std::string_view channel_id,
                               const std::vector<CachedMessageIn>& messages, std::int64_t now,
                               std::optional<std::int64_t> tip, const std::vector<std::string>& exempt_uids) {
    // Held in an optional so that the begin can run inside in_step while the transaction outlives
    // that lambda. Leaving by an exception before the commit discards every change made below.
    std::optional<Transaction> tx;
    in_step(kTxnFailed, [&] { tx.emplace(conn); });

    // Unconfirmed messages are never stored and speak for nothing.
    std::vector<const CachedMessageIn*> page;
    // The page borrows pointers into the caller's messages, and later code dereferences server_seq
    // without a check because of this filter.
    for (const auto& m : messages) {
        if (m.server_seq) page.push_back(&m);
    }

    if (std::optional<Span> span = page_span(page, tip)) {
        std::vector<std::string_view> keep;
        keep.reserve(page.size() + exempt_uids.size());
        for (const auto* m : page) keep.push_back(m->uid);
        // Exempt uids already in the page are skipped, so each adds at most one bound parameter.
        // The views point into the arguments, which outlive the delete.
        std::unordered_set<std::string_view> seen(keep.begin(), keep.end());
        for (const auto& uid : exempt_uids) {
            if (seen.insert(uid).second) keep.push_back(uid);
        }
        in_step(kReconcileDeleteFailed, [&] { delete_span(conn, account_id, channel_id, *span, keep); });
    }

    if (!page.empty()) {
        // Prepared once and reset before each message's values are bound.
        Statement upsert = in_step(kUpsertFailed, [&] { return conn.prepare(kUpsert); });
        for (const auto* m : page) {
            std::string data;
            try {
                data = to_compact(m->data);
            } catch (const std::exception& e) {
                throw Error(std::string(kNotSerializable) + e.what());
            }
            in_step(kUpsertFailed, [&] {
                upsert.reset();
                upsert.bind_all(account_id, channel_id, m->uid, m->id, *m->server_seq, data, m->expires_at_ms, now);
                upsert.run();
            });
        }
    }

    // Runs after the upserts, so a message that arrives already expired does not stay, and before
    // the cap, so expired rows take none of the channel's places.
    purge_expired_chat_cache(conn, now);
    in_step(kCapEvictionFailed, [&] { conn.execute(kCapEviction, account_id, channel_id, kChannelRowCap); });
    in_step(kCommitFailed, [&] { tx->commit(); });
}

void delete_cached_message(Connection& conn, std::string_view account_id, std::string_view channel_id,
                           std::int64_t id) {
    // Rows stored without an id hold NULL, which equals no number, so this cannot remove them.
    in_step(kDeleteFailed, [&] {
        conn.execute("DELETE FROM chat_message_cache WHERE account_id = ?1 AND channel_id = ?2 AND id = ?3",
                     account_id, channel_id, id);
    });
}

void clear_cached_messages(Connection& conn, std::string_view account_id,
                           const std::optional<std::string>& channel_id) {
    in_step(kClearFailed, [&] {
        if (channel_id) {
            conn.execute("DELETE FROM chat_message_cache WHERE account_id = ?1 AND channel_id = ?2", account_id,
                         *channel_id);
        } else {
            conn.execute("DELETE FROM chat_message_cache WHERE account_id = ?1", account_id);
        }
    });
}

}  // namespace zolvet::sync
