// The chat message cache: recent messages of the user's chat channels, kept
// in the account database (table chat_message_cache) so a conversation opens
// from local storage before the cloud service answers. The service stays the
// source of truth and the cache loses every disagreement with it: messages
// without a sequence number are never stored, a fresh page deletes what it
// proves gone, expired rows go at the next load, reconcile or sweep, and a
// channel holds at most kChannelRowCap rows per account.
//
// `now` is milliseconds since the Unix epoch (unix_ms_or_zero), read once by
// the command before it takes the database lock.
//
// Every operation runs on a connection the caller holds through the account
// database lock (with_sync_conn_for_target, or with_sync_conn for the
// sweep); the cache keeps no state and takes no lock of its own. Failures
// are zolvet::Error with a fixed prefix naming the step, followed by the
// database's message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "sync/db/sqlite.h"

namespace zolvet::sync {

// Rows a channel of one account holds at most after a reconcile, and the
// most a load returns.
inline constexpr std::int64_t kChannelRowCap = 500;

// One message handed to a reconcile, as the interface sends it.
struct CachedMessageIn {
    std::string uid;
    std::optional<std::int64_t> id;
    std::optional<std::int64_t> server_seq;  // absent: the message takes no part in the reconcile
    Json data;
    std::optional<std::int64_t> expires_at_ms;
};

// Deletes every expired row (expires_at at or before now) of every account
// and channel; answers how many went.
std::int64_t purge_expired_chat_cache(Connection& conn, std::int64_t now);

// Purges expired rows (at once, as a statement of its own), then answers the
// `data` of the channel's newest min(limit, kChannelRowCap) rows, oldest
// first. A row whose data is not JSON is left out.
std::vector<Json> load_cached_messages(Connection& conn, std::string_view account_id, std::string_view channel_id,
                                       std::uint64_t limit, std::int64_t now);

// Stores one fetched page in a single transaction: deletes the cached rows
// the page proves gone (its sequence span, widened up to `tip` for a page of
// the channel's newest messages, minus the page's and the exempt uids),
// upserts the page's messages in order, purges expired rows and evicts all
// but the channel's kChannelRowCap newest. Any failure leaves the table as it
// was.
void reconcile_cached_messages(Connection& conn, std::string_view account_id, std::string_view channel_id,
                               const std::vector<CachedMessageIn>& messages, std::int64_t now,
                               std::optional<std::int64_t> tip, const std::vector<std::string>& exempt_uids);

// Deletes the channel's rows carrying the service's row id `id`; none is no error.
void delete_cached_message(Connection& conn, std::string_view account_id, std::string_view channel_id,
                           std::int64_t id);

// Deletes the account's rows of one channel, or of every channel when
// `channel_id` is absent. Rows of other accounts stay.
void clear_cached_messages(Connection& conn, std::string_view account_id,
                           const std::optional<std::string>& channel_id);

}  // namespace zolvet::sync
