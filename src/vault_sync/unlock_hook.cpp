#include "vault_sync/unlock_hook.h"

namespace zolvet::vault_sync {

void run_vault_unlock_hook(lib::App&, std::span<const std::byte> data_key) noexcept {
    // The post-unlock work (heal the meta scope, drain the staged rows,
    // reconcile, grace-period clean-up) needs the vault's row types, so the
    // vault runs it itself right after this call (run_after_unlock_pass);
    // nothing is left for this library to do first.
    (void)data_key;
}

std::optional<SecretBytes> adopt_remote_keyblock(sync::Connection&, std::string_view, std::string_view,
                                                 std::optional<std::span<const std::byte>>) {
    // FIXME: adopting a key block re-keyed on another device is not built;
    // until it is, a secret that only opens the cloud's newer block answers
    // "bad_passphrase".
    return std::nullopt;
}

}  // namespace zolvet::vault_sync
