// Passkey records: every passkey of a login item is also kept as a vault
// item of its own (type "passkey") so that it syncs on its own. Its data is
// the passkey entry plus `loginId`; its item id is derived from the login's
// item id and the credential id, so every device derives the same id.
//
// Deriving ids, checking records, moving a login's passkeys out into records
// (leaving move markers), rebuilding a login's arrays from its records, and
// merging two copies of one record. Pure functions over JSON values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace zolvet::vault_core {

inline constexpr std::string_view kPasskeyRecordInvalid = "passkey_record_invalid";

// UUIDv8 text from SHA-256(label 0x00 login id 0x00 credential id).
std::string passkey_record_item_id(std::string_view login_id, std::string_view credential_id);

// An object whose loginId, credentialId and rpId are non-empty texts; else
// throws Error "passkey_record_invalid".
void validate_passkey_record(const Json& record);

// loginId when it is a non-empty text.
std::optional<std::string> passkey_record_login_id(const Json& record);

struct CollectedPasskeys {
    std::vector<std::pair<std::string, Json>> records;  // (record item id, record data), in order
    Json login;  // the login data with the moved passkeys replaced by move markers
};

// Moves the login's passkeys (those with a usable credential id and no
// tombstone) into records; nullopt when there is none to move. Throws Error
// "passkey_record_invalid" or "vault passkeys: <key> is not an array".
std::optional<CollectedPasskeys> collect_passkey_records(std::string_view login_id, const Json& login,
                                                         std::string_view deletion_time);

// Rebuilds the login's passkeys from its records: deletions hide a record for
// good, move markers hide only inline copies and go once the record is
// present. Entries sorted by credential id, unkeyed entries after them.
// Throws the same errors as collect_passkey_records.
Json merge_passkeys_into_login(std::string_view login_id, const Json& login, const std::vector<Json>& records);

// Two copies of one record: the later update wins, with the later last use.
// Throws Error "passkey_record_invalid" (either invalid, or other credential).
Json merge_passkey_record(const Json& a, const Json& b);

}  // namespace zolvet::vault_core
