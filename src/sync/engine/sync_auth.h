// The signed-in identity that the sync engine holds, and the lock-guarded
// slot it lives in. Only what moving records into the device scope needs:
// a copy of the identity and the check that it is the named user.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/poison.h"

namespace zolvet::sync {

struct SyncAuth {
    std::string base_url;
    std::string client_id;
    std::string bearer_token;  // a credential: never logged or shown
    std::optional<std::string> user_id;
};

// The engine's identity slot: empty while signed out.
class IdentitySlot {
public:
    IdentitySlot() : slot_("sync identity lock poisoned") {}
    void set(std::optional<SyncAuth> auth) { *slot_.lock() = std::move(auth); }
    Poisonable<std::optional<SyncAuth>>& raw() { return slot_; }

private:
    Poisonable<std::optional<SyncAuth>> slot_;
};

// A copy of the identity; none when signed out or when the slot's lock is
// poisoned.
std::optional<SyncAuth> clone_sync_auth(IdentitySlot& slot);

// The identity, when it belongs to `user_id` (byte for byte). Throws
// Error("signed_out") without an identity and Error("wrong_account") when it
// has no user id or another one.
SyncAuth require_sync_identity(IdentitySlot& slot, std::string_view user_id);

}  // namespace zolvet::sync
