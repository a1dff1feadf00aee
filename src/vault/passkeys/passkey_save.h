// The one writer of a login's passkeys: given the login's edited merged view
// (from load_item_passkeys), decides per passkey between an entry inside the
// login and a passkey row of its own, rewrites the rows that changed, makes
// rows for new passkeys once the cloud service keeps passkey records,
// tombstones the rows of passkeys that are gone, keeps the login's
// tombstones, and stores the login when its data changed. Rows, tombstones
// and the login commit together, so a failed save leaves nothing behind. A
// passkey row standing in for a login rewrites only its rows.
//
// Runs under the caller's VaultState lock and account-database accessor.
#pragma once

#include <string_view>
#include <vector>

#include "core/json.h"
#include "sync/db/sqlite.h"
#include "vault/items/item_write.h"
#include "vault/passkeys/passkey_parse.h"
#include "vault/session/vault_state.h"

namespace zolvet::vault {

// Answers the stored login's envelope (or the stand-in row's). Throws
// "vault_locked", "item not found", the merge's text, "internal_error"
// (fewer passkeys than stored unless `may_shrink`), "data must be a JSON
// object", and the texts of the writes; nothing is written then.
Json save_item_passkeys(const VaultSession& session, sync::Connection& conn, const PutItem& item,
                        std::string_view name, bool may_shrink, const std::vector<OpenedPasskeyRow>& own_rows);

}  // namespace zolvet::vault
