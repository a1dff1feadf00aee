// A deletion of a vault item sealed with its time, so that a device ordering
// a deletion against versions of the item trusts what the user's devices
// sealed over the time the cloud stamps on the record.
//
// The form is an item payload flagged "deleted":
//   {"v":1,"deleted":true,"n":..,"c":..,"mn":..,"mc":..}
// whose two parts are sealed under the deletion's associated data (aad.h),
// the metadata being {"deleted":true,"updatedAt":"<UTC with milliseconds>"},
// the form an item's sealed time is written in. A reader that does not know
// the flag finds a version that no key it holds opens, which it passes over
// behind a later deletion. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.h"
#include "vault/crypto/rekey_chain.h"

namespace zolvet::vault_core {

// Seals a deletion of `item_id` made at `deleted_at_ms` under `key`. Throws
// like seal_vault_json.
std::string build_deletion_payload(std::span<const std::byte> key, std::string_view vault_id,
                                   std::string_view item_id, std::int64_t deleted_at_ms);

// True when the text has the deletion's shape (a JSON object whose "deleted"
// is true); says nothing of its seal.
bool is_deletion_payload(std::string_view text);

// The sealed metadata of a deletion payload, opened under the first held key
// that opens both parts; nullopt when none does, or the text is not a
// complete deletion payload.
std::optional<Json> open_deletion_with_held_keys(const HeldKeys& held, std::string_view vault_id,
                                                 std::string_view item_id, std::string_view text);

}  // namespace zolvet::vault_core
