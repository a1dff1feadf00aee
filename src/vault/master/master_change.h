// Changing the master password of a version-1 key block (with an optional
// recovery rotation parked for a later commit), committing that rotation,
// and giving an unprotected vault its first master password. Derivations run
// with no lock held; the writes are compare-and-swaps on the session's
// generation and the stored key block. Bodies run on the blocking pool.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "sync/db/sync_db.h"
#include "vault/session/key_block_writer.h"
#include "vault/master/recovery_kit.h"
#include "vault/session/unlock.h"
#include "vault/session/vault_state.h"
#include "vault/session/vault_status.h"

namespace zolvet::vault {

inline constexpr std::string_view kMasterChangedElsewhere = "master_changed_elsewhere";

struct MasterChangeResult {
    std::optional<std::vector<std::string>> words;
    std::optional<std::string> recovery_handle;
};
Json to_json(const MasterChangeResult& result);  // {words, recoveryHandle}, null when absent

// Writes the block with a new pass wrap and epoch + 1; with `rotate_recovery`
// also parks a block carrying a new recovery wrap. Throws the codes of the
// locks, the meta row, the key block, open_vault_key, accept_new_passphrase,
// "vault_rekey_required", "vault_locked", "master_not_set",
// "master_changed_elsewhere" and the write's.
MasterChangeResult change_master_password(VaultState& state, sync::SyncDb& db, std::string_view current,
                                          std::string_view next, std::string_view confirm, bool rotate_recovery,
                                          std::optional<std::string_view> email_local_part,
                                          const KdfCalibration& calibrate = system_calibration());

// Spends the handle, then (the session lock released first) writes the
// parked block when the stored block is still the expected one.
void commit_recovery_rotation(VaultState& state, sync::SyncDb& db, std::string_view handle);

// An unprotected vault unlocked with a key gets a master password: the kit
// of the parked SetMaster block.
RecoveryKit prepare_master_set(VaultState& state, sync::SyncDb& db, std::string_view passphrase,
                               std::string_view confirm, std::optional<std::string_view> email_local_part,
                               const KdfCalibration& calibrate = system_calibration());

// Writes the parked block; `after_write` runs once it is stored (the event),
// `unlock_hook` under the session lock when the session holds a key. Answers
// the status.
VaultStatus commit_master_set(VaultState& state, sync::SyncDb& db, std::string_view handle,
                              const std::function<void()>& after_write, const UnlockHook& unlock_hook);

}  // namespace zolvet::vault
