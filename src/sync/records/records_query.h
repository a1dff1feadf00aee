// Read-only listings of one extension's live records in one scope, in
// (sort_key, id) order. Run on the accessor's connection under its lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace zolvet::sync {

class Connection;

struct RecordFilter {
    std::string workspace_id;
    std::string extension_id;
    std::optional<std::string> record_type;
    std::optional<std::string> scope_id;  // a record set: its root and the rows whose data.scope_id names it
};

// Each row's data object (or {}) with "id", "record_type", "parent_id" and
// "sort_key" laid over it.
Json list_records(Connection& conn, const RecordFilter& filter);

// {"id", "record_type", "parent_id", "sort_key", "updated_at", "rev"} per row;
// "rev" is "" when the stored data is not JSON.
Json list_records_meta(Connection& conn, const RecordFilter& filter);

}  // namespace zolvet::sync
