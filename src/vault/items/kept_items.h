// Holding never-uploaded items back on this device: their mode becomes "off",
// their pending uploads (and those of a login's passkey rows) leave the
// outbox, and their ids join the scope's kept list until they are released
// for upload all at once. Plus the small sync bookkeeping reads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "vault/session/rows.h"
#include "vault/session/vault_state.h"

namespace zolvet::lib {
class App;
}
namespace zolvet::sync {
class Connection;
class SyncDb;
}  // namespace zolvet::sync

namespace zolvet::vault {

// One transaction: answers the ids kept by this call (an id given twice is
// listed twice; one the service already has, one whose upload is on its way
// (its acknowledgement gives the service a copy), a tombstone or an unknown
// id is skipped). The kept list gains each new id once.
std::vector<std::string> keep_items_local(sync::Connection& conn, std::string_view scope,
                                          const std::vector<std::string>& ids);
// The kept ids that are still live, "off" and never uploaded; a shorter list
// is written back.
std::vector<std::string> prune_kept_list(sync::Connection& conn, std::string_view scope);
// Releases the pruned kept list: each item (and a login's passkey rows)
// becomes "inherit", queued with the key when the scope's syncDefault is
// exactly "on" and it has a key block; the kept list empties. One
// transaction. "vault_not_migrated" without a meta row.
std::vector<std::string> upload_kept_items(sync::Connection& conn, std::string_view scope,
                                           std::span<const std::byte> data_key);

// The command bodies. "vault_locked" for keep and upload on a locked vault;
// events and the sync wake-up follow after both locks are released.
Json vault_keep_on_device_body(lib::App& app, VaultState& state, sync::SyncDb& db,
                               const std::vector<std::string>& ids);
Json vault_upload_kept_body(lib::App& app, VaultState& state, sync::SyncDb& db);
Json vault_cap_kept_count_body(sync::SyncDb& db);


struct KeyEpochSummary {
    std::optional<std::uint64_t> epoch;
    std::optional<std::string> created_at;  // the pass wrap's createdAt
};
// Both none without a row, a key block, or for a block this build refuses.
KeyEpochSummary vault_key_epoch_summary(const std::optional<VaultMetaRow>& row);

}  // namespace zolvet::vault
