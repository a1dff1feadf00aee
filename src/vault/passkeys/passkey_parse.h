// The checks and small readers of passkey records shared by the item write,
// the passkey store and the import: whether an array of records may be
// stored, credential-id sets and order, picking one login's opened records,
// and the UTC second form of time texts. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "vault/session/rows.h"

namespace zolvet::vault {

inline constexpr std::string_view kInvalidPasskeyRecord = "invalid passkey record";

// An opened passkey row: the row and the record sealed in it.
using OpenedPasskeyRow = std::pair<VaultItemRow, Json>;

// Throws Error "invalid passkey record" unless `value` is an array of
// objects whose every record marked "v": 1 passes the record rules.
void parse_passkey_records(const Json& value);

// The string credentialIds of the entries; the empty text only with keep_empty.
std::set<std::string> passkey_credential_ids(const Json& entries, bool keep_empty);

// Stable sort by credentialId bytes; entries without a string id sort as "".
void sort_passkeys_by_credential_id(std::vector<Json>& entries);

// Copies of the rows whose record's loginId equals `login_id` (non-empty).
std::vector<OpenedPasskeyRow> parse_passkeys_array(const std::vector<OpenedPasskeyRow>& rows,
                                                   std::string_view login_id);

// Seconds since the epoch of exactly "YYYY-MM-DDTHH:MM:SSZ" (fields not
// range-checked); nullopt for any other text.
std::optional<std::int64_t> parse_rfc3339_secs(std::string_view text);

}  // namespace zolvet::vault
