// Merging two versions of a vault item's data, as the vault sync needs when
// two devices changed the same item: the newer version's top-level fields,
// the older version's fields the newer lacks, and the passkeys and passkey
// tombstones of login items merged entry by entry so that no passkey and no
// deletion is lost. Also the rule that picks the newer of two copies of one
// passkey. Pure functions over JSON values; inputs are never changed.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

#include "core/json.h"

namespace zolvet::vault_core {

// The passkey time that stands for "no time": below every real time.
inline constexpr std::int64_t kNoPasskeyTime = std::numeric_limits<std::int64_t>::min();

// updatedAtMs when it is a 64-bit integer, else createdAt read as
// YYYY-MM-DDTHH:MM:SSZ (digits required, ranges not checked: out-of-range
// fields roll over), else kNoPasskeyTime.
std::int64_t passkey_timestamp(const Json& entry);

// The copy with the later passkey time (`first` on a tie), carrying the
// later lastUsedAtMs (and its lastUsedAt) of the two. Never fails.
Json merge_passkey_entry(const Json& first, const Json& second);

// Throws Error "vault merge: item data is not an object",
// "vault merge: passkeysDeleted is not an array",
// "vault merge: passkeys is not an array", or "internal_error" when the
// merge would lose a passkey (a side holds the same passkey twice).
// `a` wins when the update times are equal.
Json merge_item_data(const Json& a, const Json& b, std::int64_t a_updated_ms, std::int64_t b_updated_ms);

// Passkey records merge by the passkey rule (times unused); any other item
// type by merge_item_data.
Json merge_item_with_passkeys(std::string_view item_type, const Json& a, const Json& b, std::int64_t a_updated_ms,
                              std::int64_t b_updated_ms);

}  // namespace zolvet::vault_core
