#include "vault_sync/unlock_hook.h"

namespace zolvet::vault_sync {

void run_vault_unlock_hook(lib::App&, std::span<const std::byte> data_key) noexcept {
    if (data_key.empty()) return;
    // FIXME: the post-unlock work of vault sync (heal the meta scope, drain
    // staged rows, reconcile, grace-period clean-up) is not built; until it
    // is, rows pulled from the cloud wait in vault_incoming after an unlock.
}

std::optional<SecretBytes> adopt_remote_keyblock(sync::Connection&, std::string_view, std::string_view,
                                                 std::optional<std::span<const std::byte>>) {
    // FIXME: adopting a key block re-keyed on another device is not built;
    // until it is, a secret that only opens the cloud's newer block answers
    // "bad_passphrase".
    return std::nullopt;
}

}  // namespace zolvet::vault_sync
