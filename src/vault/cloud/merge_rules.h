// How a vault record written on another device meets the local copy: the
// item metadata stamp, the synced settings, and whether a remote key block
// supersedes the local one. Pure functions of JSON values; they cannot fail.
// A side that is not an object counts as an empty object; on equal stamps
// the first argument is the newer side.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/json.h"

namespace zolvet::vault_sync {

// Members of the newer side win; members only the older holds survive;
// "rev" becomes the larger rev plus one, "createdAt" the earlier text and
// "updatedAt" the given text. "pad" and "index" are dropped.
Json merge_item_metadata(const Json& a, const Json& b, std::int64_t a_stamp, std::int64_t b_stamp,
                         std::string_view updated_at);

// The union of both settings objects, newer side first, without the bridge
// fields (they never leave the device) and the sealed "updatedAt" (the
// caller orders by it).
Json merge_synced_settings(const Json& a, const Json& b, std::int64_t a_stamp, std::int64_t b_stamp);

enum class KeyblockVerdict {
    KeepLocal = 0,     // the remote block is not newer
    Supersedes = 1,    // newer, and it describes the held key
    ForeignKey = 2,    // newer, but not for the held key
};
KeyblockVerdict remote_keyblock_supersedes(const Json& local, const Json& remote, std::string_view expected_key_check);

// An integer member as i64: negative as is, above i64 or not an integer
// (missing, fraction, other type) as 0.
std::int64_t read_i64_member(const Json& object, std::string_view name);

}  // namespace zolvet::vault_sync
