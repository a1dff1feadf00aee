// Applying what other devices changed in the vault: the rows the sync pull
// staged in vault_incoming are opened with the keys this device holds, the
// versions of one item are settled into one, merged with the local item and
// written, one transaction per item; the staged meta record's key block and
// settings are taken over when that cannot lose the vault. A group that
// cannot be applied yet stays staged and is tried again on the next pass.
//
// Lock order: the vault session, then the account database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "sync/db/sqlite.h"
#include "sync/db/sync_db.h"
#include "vault/crypto/vault_rows.h"
#include "vault/session/rows.h"
#include "vault/session/vault_state.h"

namespace zolvet::lib {
class App;
}

namespace zolvet::vault {

struct DrainReport {
    std::uint64_t adopted = 0;
    std::uint64_t merged = 0;
    std::uint64_t tombstoned = 0;
    std::uint64_t skipped = 0;
    bool operator==(const DrainReport&) const = default;
};
// DrainReport { adopted: 2, merged: 0, tombstoned: 1, skipped: 0 }
std::string debug_text(const DrainReport& report);
Json to_json(const DrainReport& report);

// One pass over every staged group, into the device's vault scope, with the
// session's current data key (nullopt: locked, and every group is skipped
// as "vault_locked"). Throws only when the staged ids or a group's rows
// cannot be read; groups committed before stay applied.
DrainReport drain_staged_vault_rows(sync::Connection& conn, std::optional<std::span<const std::byte>> key);

// What a drain makes of one staged group now. NeverApplies: a group it
// keeps because it cannot apply on this device whatever the device does (a
// row naming another vault, a newest version that opens under no key the
// device holds, a version that is no item payload; for "__meta__": no meta
// payload, settings no held key opens, a key block no key of the vault
// vouches for or one this device refuses); such a group stays staged and is
// tried on every pass. Waiting: anything else (a group a drain would apply,
// a re-key made elsewhere to adopt, a newer build's record, one kept for a
// reason that may pass). `key`: the session's current data key. Throws the
// database's text.
enum class StagedGroupFate { Waiting, NeverApplies };
StagedGroupFate staged_item_group_fate(sync::Connection& conn, std::string_view scope, std::string_view item_id,
                                      std::span<const std::byte> key);

// A version's time in milliseconds: the "updatedAt" sealed in `sealed` (an
// item's metadata, a meta record's settings), which only a holder of the
// vault key can write; the cloud's own stamp on the staged row only for a
// record sealed without one.
std::int64_t staged_time(const Json& sealed, const vault_core::VaultIncomingRow& row);
// The "updatedAt" sealed in `sealed` in milliseconds, when it holds one in a
// form that reads: the one reader of a sealed version time, for versions
// that come without a staged row too.
std::optional<std::int64_t> sealed_version_time(const Json& sealed);

// drain_staged_vault_rows on the database of `account` ("_local" for the
// signed-out data), a slice of groups (sync::kSliceItems) per hold of the
// database, letting waiting holders in between; fails with the
// target-changed text once another account's database is open.
DrainReport drain_staged_in_slices(sync::SyncDb& db, std::string_view account,
                                   std::optional<std::span<const std::byte>> key);
// drain_staged_in_slices on the open database, with the key of the
// caller's locked session.
DrainReport with_sync_db_drain_staged(sync::SyncDb& db, const VaultSession& session);

// drain_staged_in_slices with the key of the unlocked session, holding the
// session only for one slice of groups at a time (lock order: the session,
// then the database), so a lock, a suspend or a screen lock asked for
// meanwhile waits for one slice, not the list; a session locked or
// unlocked again between two slices (its generation moved on) ends the
// pass, and the groups left wait for the next one. `wait`: whether a slice
// waits for a busy session (NeverWait: the pass ends instead). `generation`:
// the session the pass belongs to (none: the one it finds). None when the
// session is busy (NeverWait), locked or another one before the first slice.
enum class SessionWait { Wait, NeverWait };
std::optional<DrainReport> drain_staged_per_session_slice(VaultState& state, sync::SyncDb& db, SessionWait wait,
                                                          std::optional<std::uint64_t> generation = std::nullopt);

// Whether the vault holds or receives data from a newer build.
bool with_sync_db_vault_sync_meta(sync::SyncDb& db);

// The sync engine's apply of staged rows: never waits for the vault
// session (a busy or locked vault leaves the rows for the next cycle), tells
// the interface what changed and whether this build is too old for the
// vault's data. Never fails.
void process_vault_incoming(lib::App& app) noexcept;

// The row of an item this device did not have; `updated_at` is the time of
// the version taken over (milliseconds), never the time of the apply.
VaultItemRow build_adopted_item_row(std::string_view scope, std::string_view vault_id, std::string_view item_id,
                                    const Json& meta, const Json& data, std::string nonce, std::string ciphertext,
                                    std::int64_t updated_at);

// The local row with the merged metadata and data (sealed under `key`);
// `updated_at`: the later time of the two sides merged.
VaultItemRow build_merged_item_row(std::string_view vault_id, std::span<const std::byte> key, const VaultItemRow& local,
                                   const Json& meta, const Json& data, std::int64_t updated_at);

// The per-group writers; each is one transaction, stamps the newest staged
// row's version and sequence and removes the group's staged rows.
// `deleted_at`: the deletion's time, kept as the tombstone's so later
// versions are ordered against it.
bool apply_staged_tombstone(sync::Connection& conn, std::string_view scope, std::string_view item_id,
                            std::span<const std::int64_t> seqs, const vault_core::VaultIncomingRow& newest,
                            std::int64_t deleted_at);
void write_applied_item(sync::Connection& conn, std::string_view item_id, std::span<const std::int64_t> seqs,
                        const vault_core::VaultIncomingRow& newest, const VaultItemRow& row, bool push,
                        std::span<const std::byte> key);
void acknowledge_staged_item(sync::Connection& conn, std::string_view item_id, std::span<const std::int64_t> seqs,
                             const vault_core::VaultIncomingRow& newest);
void write_applied_meta(sync::Connection& conn, std::string_view scope, std::span<const std::int64_t> seqs,
                        const vault_core::VaultIncomingRow& newest, const VaultMetaRow& row);
void acknowledge_staged_meta(sync::Connection& conn, std::string_view scope, std::span<const std::int64_t> seqs,
                             const vault_core::VaultIncomingRow& newest);

}  // namespace zolvet::vault
