// The master-password, recovery-rotation, re-key and adoption commands, and
// the work that follows every unlock.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "core/wiping_allocator.h"
#include "vault/session/vault_state.h"

namespace zolvet::lib {
class App;
class CommandRegistry;
}  // namespace zolvet::lib

namespace zolvet::vault {

void register_master_commands(lib::CommandRegistry& commands);

// The sync engine's bearer token; none while signed out or before the
// engine registered its identity.
std::optional<SecretText> sync_auth_snapshot(lib::App& app);

// Vault sync's post-unlock work, in two parts. Under the unlock's hold of
// the session: the cloud's unlock hook and the rescue of a vault stranded
// under "vault:local". After the unlock has released the session
// (finish_vault_unlock): the staged rows applied a slice of groups per hold
// of the session, the reconcile pass, and for a vault that is not synced the
// end of its re-key grace period (not forced). Never fail their caller.
void run_vault_unlock_work(lib::App& app, std::span<const std::byte> data_key) noexcept;
void finish_vault_unlock(lib::App& app, VaultState& state) noexcept;

}  // namespace zolvet::vault
