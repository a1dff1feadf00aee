#include "db_postgres/cells.h"

#include "db_common/cells.h"

namespace zolvet::db_postgres {

// Placeholder until the converter lands: every value as its text.
void postgres_cell_to_json(std::string& out, const PGresult* result, int row, int column, const ColumnType&) {
    if (PQgetisnull(result, row, column)) return db_common::append_null_cell(out);
    db_common::append_text_cell(out, {PQgetvalue(result, row, column), static_cast<std::size_t>(PQgetlength(result, row, column))});
}

std::optional<std::string> builtin_type_name(Oid) { return std::nullopt; }

}  // namespace zolvet::db_postgres
