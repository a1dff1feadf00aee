// Row cells as SQLite stores them (the five storage classes), read and
// bound without conversion, so a copy and its proof see exactly what the
// file holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "sync/db/sqlite.h"
#include "sync/records/local_scope_migration.h"

namespace zolvet::handoff {

using Cell = std::variant<std::monostate, std::int64_t, double, std::string, std::vector<std::byte>>;

// The first `count` columns of the current row.
std::vector<Cell> read_cells(const sync::Statement& st, int count);
void bind_cell(sync::Statement& st, int index, const Cell& cell);
// Same storage class and equal value; reals by numeric equality.
bool same_cell(const Cell& a, const Cell& b);
// "Null", "Integer(7)", "Real(1.5)", "Text(abc)", "Blob([1, 2])".
std::string describe_cell(const Cell& cell);

// The column names of the main database's `table`, in order.
std::vector<std::string> table_columns(sync::Connection& conn, std::string_view table);

// A stored JSON payload, or JSON null when the text does not parse.
Json parse_data(std::string_view text);

// Whether remap_json_ids would change anything: some string value, at any
// depth, is a planned old id (member names are never rewritten).
bool names_planned_id(const Json& value, const sync::RekeyPlan& plan);

}  // namespace zolvet::handoff
