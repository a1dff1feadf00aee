#include "vault/cloud/unlock_hook.h"

namespace zolvet::vault_sync {

void run_vault_unlock_hook(lib::App&, std::span<const std::byte> data_key) noexcept {
    // The post-unlock work (heal the meta scope, drain the staged rows,
    // reconcile, grace-period clean-up) needs the vault's row types, so the
    // vault runs it itself right after this call (run_after_unlock_pass);
    // nothing is left for this library to do first.
    (void)data_key;
}

}  // namespace zolvet::vault_sync
