// What ends with the vault's lock. Every family that keeps something opened
// with a secret from the vault (a cached SSH session, an agent terminal, a
// database pool) registers one hook here; every road to a lock (the lock
// command, the idle lock, the screen-lock and suspend signals, a restore, an
// account switch) forgets the key through forget_vault_key, and the session
// guard that held it runs the hooks once the vault's own lock is free. So a
// hook may take the vault's lock, but must not wait on the network: it takes
// its entries out of its registry and lets their closing run on its own.
// Any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace zolvet::vault {

using VaultLockHook = std::function<void()>;

// Registers `hook` under `name`; a second registration of a name replaces
// the first (start-up may run more than once in one process under tests).
void add_vault_lock_hook(std::string_view name, VaultLockHook hook);

// Runs every hook in the order of their first registration. A hook that
// throws is logged and the others still run.
void run_vault_lock_hooks() noexcept;

}  // namespace zolvet::vault
