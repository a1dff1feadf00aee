// Copying one table's rows from the attached signed-out database
// (local_src) into the account database under their planned ids.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "sync/db/sqlite.h"
#include "sync/records/local_scope_migration.h"

namespace zolvet::handoff {

// One copied row: its new id, the scope of its outbox entry and the
// entry's "set" object.
struct MergedRow {
    std::string new_id;
    std::string workspace_id;
    Json fields;
};

// The columns whose text names another row, rewritten through the plan.
std::vector<std::string_view> reference_columns(std::string_view table);

// Copies the local rows `pending` of `table`, in order, inside the caller's
// transaction; one MergedRow per pending id, in the same order. Every copy
// has version 1 and no server sequence; "personal:local" documents land in
// `personal_scope`. Throws Error with the database's or its own texts.
std::vector<MergedRow> merge_into(sync::Connection& conn, std::string_view table,
                                  const std::vector<std::string>& pending, const sync::RekeyPlan& plan,
                                  std::string_view personal_scope);

}  // namespace zolvet::handoff
