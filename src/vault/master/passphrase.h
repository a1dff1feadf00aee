// The checks of a new master passphrase: the rules every passphrase must
// pass, and the extra checks of a passphrase that replaces an existing one
// (it must not be the current secret, open a current wrap, or equal a
// password stored in the vault). Every text is compared after Unicode NFC.
// Derivations run here: call from the blocking pool, outside the locks.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "core/wiping_allocator.h"
#include "sync/db/sync_db.h"
#include "vault/crypto/keyblock.h"

namespace zolvet::vault {

// Throws "passphrase_weak" when a rule fails (the rule is only logged).
// `normalized` is already in NFC.
void check_master_passphrase(std::string_view normalized, std::optional<std::string_view> email_local_part);

// The NFC form of `next`, the secret the caller wraps. Throws in this order:
// "passphrase_weak", "passphrase_mismatch", "passphrase_reused" (equal to
// `current`, opens the pass wrap when the key was opened with the recovery
// phrase, opens the recovery wrap, or equals a stored login password), the
// two database-lock errors and database texts.
SecretText accept_new_passphrase(sync::SyncDb& db, std::string_view scope, std::string_view vault_id,
                                 const vault_core::VaultKdf& current_block, std::span<const std::byte> data_key,
                                 bool opened_with_recovery, std::string_view current, std::string_view next,
                                 std::string_view confirm, std::optional<std::string_view> email_local_part);

}  // namespace zolvet::vault
