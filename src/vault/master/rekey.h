// Re-keying the vault: a new data key in the next key epoch. The prepare
// step proves the current secret, accepts the new master password, builds
// the next key block (all derivations outside the locks) and parks it under
// a handle; the commit step checks again, keeps a copy of the snapshot file,
// and in one transaction writes the block, re-seals every item under the new
// key and queues the changes for sync, then installs the new key.
// Bodies run on the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/secret_bytes.h"
#include "sync/db/sqlite.h"
#include "sync/db/sync_db.h"
#include "vault/crypto/keyblock.h"
#include "vault/crypto/rekey_epoch.h"
#include "vault/master/recovery_kit.h"
#include "vault/session/key_block_writer.h"
#include "vault/session/rows.h"
#include "vault/session/vault_state.h"
#include "vault/session/vault_status.h"

namespace zolvet::vault {

struct RekeyReport {
    std::uint64_t items = 0;
    std::uint64_t queued = 0;
    std::uint64_t key_epoch = 0;
};
Json to_json(const RekeyReport& report);  // {items, queued, keyEpoch}

// Fresh randomness and the time for one re-key; throws "OS RNG failed: ...".
vault_core::RekeyMaterial draw_rekey_material();

// Answers the kit {handle, twelve words, kdfMs 0}. Nothing is written.
RecoveryKit prepare_vault_rekey(VaultState& state, sync::SyncDb& db, std::string_view current, std::string_view next,
                                std::string_view confirm, std::optional<std::string_view> email_local_part,
                                std::optional<std::string_view> token, std::int64_t now,
                                const KdfCalibration& calibrate = system_calibration());

// The commit under the session lock. The three retryable refusals
// ("rekey_sync_pending", "rekey_reauth_required",
// "rekey_second_factor_required") and a handle of another kind put the entry
// back; any other failure spends it.
RekeyReport commit_prepared_handle(VaultState& state, sync::SyncDb& db, std::string_view handle,
                                   std::optional<std::string_view> token, std::int64_t now);

// The database part of a commit, under the database lock.
RekeyReport rekey_vault_locally(sync::SyncDb& db, const PreparedChange& change, std::optional<std::string_view> token,
                                std::int64_t now, std::span<const std::byte> current_key);

// The one transaction: queued upserts of the scope dropped (deletes kept),
// the new block written, checked and its meta record queued, every live item
// with data re-sealed under the new key (queued when it syncs).
RekeyReport apply_rekey_transaction(sync::Connection& conn, std::string_view scope, const VaultMetaRow& meta,
                                    std::span<const std::byte> current_key, std::span<const std::byte> new_key,
                                    const vault_core::VaultKdf& new_block);

// Under the database lock: refreshes the snapshot of this device's scope and
// answers its status as the (locked) session sees it.
VaultStatus refresh_snapshot_and_status(sync::SyncDb& db, const VaultSession& session);

}  // namespace zolvet::vault
