// The plaintext views of a vault item: the envelope the interface sees in
// every listing and write answer (no secret), the small searchable index
// kept in clear in the idx column, the query match of a search, and the
// summary of one passkey record. Pure functions over values the caller
// holds; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "vault/session/rows.h"

namespace zolvet::vault {

// {id, type, name, rev, createdAt, updatedAt, deletedAt: null, sync,
// favorite, index}; an idx that is not JSON shows as {}.
Json envelope_to_json(const VaultItemRow& row);

// The idx text as JSON; {} when it does not parse.
Json parse_index_text(std::string_view idx);

// The index members of the item type, picked from the decrypted data (data
// that is not an object gives the defaults), `folder` last. Never fails.
Json build_search_text(std::string_view item_type, const Json& data);

// data.port as a port: a non-negative integer below 65536, or a text of
// digits (an optional "+", blanks around it) of at most 65535; else `fallback`.
std::uint16_t json_port_field(const Json& data, std::uint16_t fallback);

// The name, or a string or number member value of an object index,
// contains `query`, which the caller has trimmed and lower-cased.
bool item_matches_query(std::string_view name, const Json& index, std::string_view query);

// Trimmed of White_Space and lower-cased with the full mapping: the form of
// a search query and of the texts it is compared with.
std::string fold_query(std::string_view text);

// The ten displayable members of a passkey record, null where missing.
Json passkey_summary_to_json(const Json& record);

// The member's text when `value` is an object whose member is a non-empty string.
std::optional<std::string> json_str_field(const Json& value, std::string_view key);

}  // namespace zolvet::vault
