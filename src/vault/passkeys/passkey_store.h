// A login's passkeys as one list: the login's own "passkeys" entries and the
// passkey rows that name it, merged by credential id; a passkey row standing
// in for a login of its own; the listing for the interface; and the per-scope
// flag saying the cloud service keeps passkey records. Run on the caller's
// connection inside the account-database accessor; database failures throw
// sync::SqliteError.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "sync/db/sync_db.h"
#include "vault/passkeys/passkey_parse.h"
#include "vault/session/rows.h"
#include "vault/session/vault_state.h"

namespace zolvet::vault {

struct LoadedItem {
    VaultItemRow row;                        // the login, or the passkey row standing in for one
    Json data;                               // the login's data with its passkeys merged into "passkeys"
    std::vector<OpenedPasskeyRow> own_rows;  // the item's passkey rows, in id order
};

// The opened passkey rows that belong to `login_id` (by loginId) or are the
// row `login_id` itself; found by the plaintext index, so other logins' rows
// are never opened.
std::vector<OpenedPasskeyRow> load_login_passkey_rows(sync::Connection& conn, std::string_view scope,
                                                      std::string_view vault_id, std::span<const std::byte> key,
                                                      std::string_view login_id);

// Throws "item not found" (or the decryption text of a login that does not
// open) when the id names neither a login nor a passkey row.
LoadedItem load_item_passkeys(sync::Connection& conn, std::string_view scope, std::string_view vault_id,
                              std::span<const std::byte> key, std::string_view item_id);

// The summaries of the item's merged passkeys; never touches the activity time.
Json list_item_passkeys(VaultState& state, sync::SyncDb& db, std::string_view item_id);

// True only when "passkey_records:<scope>" holds exactly "1"; a read error is false.
bool get_vault_device_flag(sync::Connection& conn, std::string_view scope);

}  // namespace zolvet::vault
