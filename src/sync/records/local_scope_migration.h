// Folding the signed-out scope "personal:local" into another scope: every
// record of it gets a fresh id, references between the moved records follow
// the new ids, and the queued outbox entries move along. Runs in the
// caller's transaction on the caller's thread (under the account database
// lock); the caller commits or rolls back.
//
// The re-key plan operations are usable on their own: the device hand-off
// merges records with plans of its own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/json.h"

namespace zolvet::sync {

class Connection;

inline constexpr std::string_view kPersonalLocalScope = "personal:local";

// Old id -> new id, and the old ids of the records that move. Every member
// of `moving` must have an entry in `ids` before planned_parent_id is asked
// about it.
struct RekeyPlan {
    std::map<std::string, std::string, std::less<>> ids;
    std::set<std::string, std::less<>> moving;
};

// The new id of `id`, planned on first use: "<owner>::body" becomes the new
// id of <owner> followed by "::body" (planning the owner too), any other id
// a fresh lower-case version-4 UUID. Never touches `moving`.
std::string planned_id(std::string_view id, RekeyPlan& plan);

// A copy of `value` in which every string that is, whole, a planned old id
// is replaced by its new id. Member names are never replaced.
Json remap_json_ids(const Json& value, const RekeyPlan& plan);

// The parent's new id when the parent moves, else the parent unchanged.
// Throws an Error when a moving parent was never planned (a broken plan).
std::optional<std::string> planned_parent_id(const RekeyPlan& plan, const std::optional<std::string>& parent_id);

// Moves every record of "personal:local" (tombstones included) and its
// queued entries into `to_scope`. Answers the number of records moved; 0
// without touching anything when `to_scope` is "personal:local" itself.
// Throws the database's text; the caller's rollback then undoes it all.
std::uint64_t migrate_personal_local_scope(Connection& conn, std::string_view to_scope);

}  // namespace zolvet::sync
