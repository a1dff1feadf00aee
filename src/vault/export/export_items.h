// The export document: every live item of the vault's scope opened under the
// data key, in the order the items were stored. Runs under the account
// database's lock (inside with_sync_db_export_key), on the blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/wiping_allocator.h"

namespace zolvet::sync {
class Connection;
}

namespace zolvet::vault {

// The document's text {"version":1,"exportedAt":..,"items":[..]}, indented.
// Internal items ("__" names), rows without sealed data and passkey rows are
// left out, as are the passkey lists inside payloads. One payload that does
// not open fails the whole export with the opener's text; a database failure
// answers the database's message; "export serialize failed: <why>" when the
// text cannot be written. `now_unix_secs` is the wall clock (0 before 1970).
WipedString read_items_for_export(sync::Connection& conn, std::string_view scope, std::string_view vault_id,
                                  std::span<const std::byte> data_key, std::int64_t now_unix_secs);

}  // namespace zolvet::vault
