#include "sync/engine/sync_auth.h"

#include "core/error.h"

namespace zolvet::sync {

std::optional<SyncAuth> clone_sync_auth(IdentitySlot& slot) {
    if (slot.raw().is_poisoned()) return std::nullopt;
    try {
        return *slot.raw().lock();
    } catch (const Error&) {
        // Poisoned between the check and the lock: counts as signed out.
        return std::nullopt;
    }
}

SyncAuth require_sync_identity(IdentitySlot& slot, std::string_view user_id) {
    auto auth = clone_sync_auth(slot);
    if (!auth) throw Error("signed_out");
    if (!auth->user_id || *auth->user_id != user_id) throw Error("wrong_account");
    return std::move(*auth);
}

}  // namespace zolvet::sync
