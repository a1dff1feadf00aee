// The device's vault sync bookkeeping: the small queries over vault_device,
// vault_incoming, vault_items, the vault's outbox entries and sync_state that
// the gate, the status, the drain and the vault share. Each runs on the
// caller's connection (or open transaction) inside the account-database
// accessor and takes no lock of its own; database failures throw
// sync::SqliteError with the database's text.
//
// Also here, from vault_core: vault_device_get / vault_device_set and the
// staged-row listings (vault_core/vault_rows.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "sync/db/sqlite.h"
#include "vault/cloud/incoming.h"
#include "vault/crypto/vault_rows.h"

namespace zolvet::vault_sync {

inline constexpr std::string_view kLastSyncedAtKey = "last_synced_at";
inline constexpr std::string_view kLastTransportErrorKey = "last_transport_error";

// A signed decimal text ("+" or "-" allowed, digits only, within i64);
// nullopt for anything else, the empty text and a lone sign included.
std::optional<std::int64_t> parse_decimal_i64(std::string_view text);

// Live rows of the scope, of every item type.
std::int64_t count_scope_vault_items(sync::Connection& conn, std::string_view scope);
// When the oldest staged row arrived (ms); nullopt when nothing is staged.
std::optional<std::int64_t> oldest_vault_incoming_at(sync::Connection& conn);
// Deletes the staged rows one by one in the given order; stops at the first
// failure (atomic only inside the caller's transaction).
void delete_vault_incoming_rows(sync::Connection& conn, std::span<const std::int64_t> seqs);
// Drops the scope's tombstones older than the cutoff that the cloud has
// acknowledged and that no queued entry still names; answers how many.
std::int64_t sweep_vault_tombstones(sync::Connection& conn, std::string_view scope, std::int64_t cutoff_ms);
// Stamps the item row with that id (any scope); an absent value leaves its
// column alone, a missing row is no error.
void ack_vault_item_row(sync::Connection& conn, std::string_view id, std::optional<std::int64_t> version,
                        std::optional<std::int64_t> server_seq);
// Re-points the vault's meta row, items, queued vault records and pull
// state from one scope id to the other; equal ids run nothing. Opens no
// transaction: callers run it inside theirs. Where both scopes hold a pull
// state of the same target, the one with the lower cursor stays, so the
// next pull fetches again rather than skipping changes.
void move_vault_scope_rows(sync::Connection& conn, std::string_view from_scope, std::string_view to_scope);

// "last_synced_at" as milliseconds; nullopt when absent, malformed or
// unreadable (never throws).
std::optional<std::int64_t> vault_last_synced_at(sync::Connection& conn) noexcept;
void clear_vault_last_synced_at(sync::Connection& conn);

}  // namespace zolvet::vault_sync
