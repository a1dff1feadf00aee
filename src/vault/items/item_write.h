// Writing an item: the checks of a put request, the write inside this
// device's vault scope (the data sealed under the data key, the row and, for
// an item that syncs, its outbox entry committed together), the rules that
// keep a login's passkey arrays out of the interface's reach, and internal
// items (names beginning with "__", kept by the extension secure storage).
// The blocking parts run under the VaultState lock, then the database lock.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.h"
#include "lib/args.h"
#include "sync/db/sync_db.h"
#include "vault/session/vault_state.h"

namespace zolvet::vault {

inline constexpr std::size_t kMaxItemDataBytes = 65'536;
inline constexpr std::int64_t kMaxLiveItems = 5'000;
inline constexpr std::int64_t kMaxScopeRows = 25'000;

// The argument `item` of vault_put_item, by member names or as an array of
// the six values in this order.
struct PutItem {
    std::optional<std::string> id;  // none: create
    std::string type;
    std::string name;
    std::optional<std::string> sync;  // none: keep (new item: "inherit")
    std::optional<bool> favorite;     // none: keep (new item: false)
    Json data;
};

// The request checks, in order; the name is trimmed in place. Throws
// "unknown item type: <t>", "name must be 1-200 characters",
// "__browser__ is not writable via vault_put_item", "data must be a JSON
// object", "invalid sync value: <v>".
void check_put_item(PutItem& item);

// The blocking step of vault_put_item after the checks: notes activity and
// writes under both locks; answers the envelope. The caller notifies.
Json put_item_blocking(VaultState& state, sync::SyncDb& db, PutItem item);

// The write inside the database access, with the held session. A put that
// carries `sync` also gives the login's passkey rows that mode in the same
// transaction. Refreshes the snapshot after the commit.
Json put_item_in_scope(sync::SyncDb& db, PutItem item, const VaultSession& session);

// Seals and writes one item of this device's scope; answers its envelope.
// Checks neither the type nor the name nor the sync value; neither refreshes
// the snapshot nor notifies. Throws "vault_locked", "item not found",
// "internal_error" (a smaller passkeyCount unless `passkeys_may_shrink`),
// "item_too_large", "vault_full", sealing and database texts.
Json put_item_core(const VaultSession& session, sync::Connection& conn, const PutItem& item, std::string_view name,
                   bool passkeys_may_shrink);

// Carries the stored "passkeys" / "passkeysDeleted" into a request that
// leaves them out, and refuses one that changes them: "invalid passkey
// record", "item not found", decryption texts, "data must be a JSON object",
// "passkeys_not_writable".
void reconcile_item_passkeys(sync::Connection& conn, std::string_view scope, std::string_view vault_id,
                             std::span<const std::byte> key, PutItem& item);

// Creates (no id) or changes an internal item. Throws "internal items are
// named __…", the "__browser__" text, "invalid internal item", then the
// errors of put_item_core.
Json put_internal_item(const VaultSession& session, sync::Connection& conn, std::optional<std::string> id,
                       std::string type, std::string name, Json data, std::string sync);

}  // namespace zolvet::vault

namespace zolvet::lib {
template <>
struct ArgDecoder<vault::PutItem> {
    static vault::PutItem decode(const Json& v);
};
}  // namespace zolvet::lib
