// The item envelope: the sealed plaintext of an item's meta part (the mn/mc
// pair of the item wire payload). It carries the item's plain attributes and
// a short index derived from the decrypted data, padded to hide its length.
// Also the check of the JSON-object columns of the vault tables. Pure
// functions; any thread.
#pragma once

#include <string_view>

#include "core/json.h"

namespace zolvet::vault_core {

// Version of the index members (`sv`).
inline constexpr int kItemIndexVersion = 1;

// The meta object's members (except the reserved index keys f, u, l, sv, un,
// tk, pk and pad), then the index members for the item's type, then `pad`:
//   passkey:  sv, u, un, pk, l, f
//   password: sv, u, un, tk, pk, f
//   other:    sv, f
// Data that is not an object contributes no values. Cannot fail.
Json build_item_index(const Json& meta, const Json& data);

// The text of a JSON-object column (settings_extra of vault_meta, idx of
// vault_items) must hold one JSON object. Throws Error:
//   "vault_meta.<column> is not valid JSON: <parser detail>"
//   "vault_meta.<column> must be a JSON object (its DEFAULT is '{}'), got: <text>"
void check_json_object_column(std::string_view column, std::string_view text);
// The same for a column of another table ("vault_items.idx ...").
void check_json_object_column(std::string_view table, std::string_view column, std::string_view text);

}  // namespace zolvet::vault_core
