// Postgres result cells as JSON: one converter for both result formats, so a
// prepared statement (binary results) and the simple protocol (text results)
// give the same row. Pure, any thread.
#pragma once

#include <libpq-fe.h>

#include <optional>
#include <string>

namespace zolvet::db_postgres {

// What the converter needs to know of a column's type.
struct ColumnType {
    std::string name;      // upper case: "INT4", "TEXT[]", else the type's own name from pg_type
    bool is_enum = false;  // a user-defined enumeration: its label is the cell
};

// Appends the JSON cell of (row, column) of `result`, read in the format the
// column came in (PQfformat: 0 text, 1 binary).
void postgres_cell_to_json(std::string& out, const PGresult* result, int row, int column, const ColumnType& type);

// The upper-case name of a built-in type ("INT4", arrays "INT4[]"), or
// nullopt for a type only pg_type can name.
std::optional<std::string> builtin_type_name(Oid oid);

}  // namespace zolvet::db_postgres
