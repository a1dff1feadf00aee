// The merge hand-off's copy: every local row no earlier hand-off adopted
// goes into the account database under a fresh id, with an outbox entry
// and an adoption marker, in one transaction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/json.h"
#include "sync/db/sqlite.h"

namespace zolvet::handoff {

// An outbox entry's fields text longer than this is not queued.
inline constexpr std::size_t kOutboxFieldsCap = 250000;

struct MergeOutcome {
    std::uint64_t workspace_rows_merged = 0;
    std::uint64_t personal_docs_merged = 0;
    std::uint64_t id_collisions_rekeyed = 0;
    bool vault_left_orphaned_in_local = false;
};

// The accept's answer, keys in this order.
Json report_json(const MergeOutcome& outcome);

// Opens its own connection on the account file (no key, no migration, 5 s
// busy wait), attaches the local file as local_src, copies in one
// transaction, then records the adoptions in the local file too (a failure
// there is logged; the account's markers already settle the rows). Throws
// Error; on failure before the commit nothing is changed.
MergeOutcome merge_local_into_account(const std::filesystem::path& account_db, const std::filesystem::path& local_db,
                                      std::string_view account_id);

// The same on an open connection of the account file, which is left open
// with local_src detached: the hand-off runs it on the shared handle's
// connection under its slot, so every other writer of the account waits its
// turn there instead of in SQLite's busy wait.
MergeOutcome merge_local_into_connection(sync::Connection& conn, const std::filesystem::path& local_db,
                                         std::string_view account_id);

}  // namespace zolvet::handoff
