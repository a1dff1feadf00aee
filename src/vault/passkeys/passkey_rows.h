// The passkey rows of the vault as the item commands need them: a login's
// passkeys kept as vault rows of type "passkey" (named "__passkey", sealed
// record naming its login in loginId). Loading and writing those rows,
// following a login's sync mode, tombstoning them with their login, and
// counting them per login for listings. Run on the caller's connection
// inside the account-database accessor; database failures throw
// sync::SqliteError with the database's text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.h"
#include "sync/db/sqlite.h"
#include "vault/passkeys/passkey_parse.h"

namespace zolvet::vault {

// The scope's live passkey rows with their opened records, in id order. Rows
// without payload are skipped; rows that do not open or hold no valid record
// are skipped with a warning and left as they are.
std::vector<OpenedPasskeyRow> load_passkey_rows(sync::Connection& conn, std::string_view scope,
                                                std::string_view vault_id, std::span<const std::byte> key);

// Opens the given rows as load_passkey_rows does (same skips and warnings).
std::vector<OpenedPasskeyRow> open_passkey_rows(std::vector<VaultItemRow> rows, std::string_view vault_id,
                                                std::span<const std::byte> key);

// The login's data with "passkeys" / "passkeysDeleted" rebuilt from the
// records of `rows` that name the login (others are ignored).
Json passkey_payload_for_item(std::string_view login_id, const Json& login, const std::vector<OpenedPasskeyRow>& rows);

// Seals `record` into the row `row_id` (reviving a tombstone with the next
// version), queued for sync when `queue` is set. Throws
// "passkey_record_invalid" for an invalid record. Runs inside the caller's transaction.
void write_passkey_row(sync::Connection& conn, std::string_view scope, std::string_view vault_id,
                       std::span<const std::byte> key, std::string_view sync_mode, bool queue, std::string_view row_id,
                       const Json& record);

// Whether a login of this mode has its passkey rows queued: the mode syncs
// and the scope has a key block. Throws "vault_locked" without a meta row.
bool passkey_rows_sync_enabled(sync::Connection& conn, std::string_view scope, std::string_view sync_mode);

// Tombstones the login's live passkey rows; each deletion is queued, sealed
// under `key`, when `login_queued` is set, or when the row reached the
// service and syncs itself. Runs inside the caller's transaction.
void passkey_rows_sync_mode(sync::Connection& conn, std::string_view scope, std::string_view login_id,
                            bool login_queued, std::span<const std::byte> key);

// Gives the login's passkey rows the login's new mode (rows that have it
// already are left alone), in one transaction of its own or as part of the
// caller's.
void apply_passkey_sync_mode(sync::Connection& conn, std::string_view scope, std::string_view vault_id,
                             std::span<const std::byte> key, std::string_view login_id, std::string_view sync_mode);

// Whether the stored row of the id (tombstones included) is a passkey row.
bool load_item_row_for_passkeys(sync::Connection& conn, std::string_view scope, std::string_view item_id);

using PasskeyCounts = std::unordered_map<std::string, std::int64_t>;

// Live passkey rows per login id (rows without loginId are not counted).
PasskeyCounts count_passkeys_by_login(sync::Connection& conn, std::string_view scope);

// Adds the login's row count to index.passkeyCount of a listed envelope.
void add_passkey_count(Json& envelope, const PasskeyCounts& counts);

}  // namespace zolvet::vault
