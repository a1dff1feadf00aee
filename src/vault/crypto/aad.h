// Associated data of the vault's sealed values: parts joined with the single
// byte 0x1F, nothing escaped. Pure functions; any thread.
//
//   item data       vault id 0x1F item id                         (item_aad)
//   item meta       vault id 0x1F item id 0x1F "meta"             (item_meta_aad)
//   deletion        vault id 0x1F item id 0x1F "deleted"           (deletion_aad)
//   deletion meta   vault id 0x1F item id 0x1F "deleted" 0x1F "meta" (deletion_meta_aad)
//   vault settings  vault id 0x1F "__meta__" 0x1F "settings" 0x1F
//                   canonical JSON of the key block                (settings_aad)
//
// The results are byte strings held in std::string (not secret).
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"

namespace zolvet::vault_core {

inline constexpr char kAadSeparator = '\x1F';

// first, 0x1F, second.
std::string aad_join(std::string_view first, std::string_view second);

// The AAD of an item's data envelope: aad_join(vault id, item id).
std::string item_aad(std::string_view vault_id, std::string_view item_id);

// aad_join(vault id, item id), 0x1F, "meta".
std::string item_meta_aad(std::string_view vault_id, std::string_view item_id);

// The two parts of a sealed deletion: nothing sealed as an item's data or
// metadata opens under them, nor a deletion under an item's.
std::string deletion_aad(std::string_view vault_id, std::string_view item_id);
std::string deletion_meta_aad(std::string_view vault_id, std::string_view item_id);

// aad_join(vault id, "__meta__"), 0x1F, "settings", 0x1F, canonical JSON of
// the key block (members sorted at every depth, whatever order it came in).
std::string settings_aad(std::string_view vault_id, const Json& key_block);

}  // namespace zolvet::vault_core
