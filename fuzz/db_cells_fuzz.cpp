// Cells of the database clients built from what a server sends: a Postgres
// value in text or binary form and a MySQL value in text form, read by a
// type name the first bytes choose. Whatever the bytes, the cell is valid
// JSON and Postgres text and binary readers never fault.
#include <libpq-fe.h>

#include <array>
#include <memory>
#include <string>

#include "core/json.h"
#include "db/mysql/executor.h"
#include "db/postgres/cells.h"
#include "fuzz/fuzz.h"

namespace {

constexpr std::array<std::string_view, 26> kPostgresTypes = {
    "BOOL",    "INT2",   "INT4",      "INT8",   "OID",   "FLOAT4", "FLOAT8", "NUMERIC", "DATE",
    "TIME",    "TIMESTAMP", "TIMESTAMPTZ", "JSON", "JSONB", "UUID", "BYTEA", "INT2[]", "INT4[]",
    "INT8[]",  "TEXT[]", "NAME[]",    "BPCHAR[]", "VARCHAR[]", "TEXT", "INTERVAL", "MOOD"};

constexpr std::array<std::string_view, 12> kMysqlTypes = {"BIGINT", "BIGINT UNSIGNED", "FLOAT",   "DOUBLE",
                                                          "DECIMAL", "BOOLEAN",         "DATE",    "TIME",
                                                          "DATETIME", "JSON",           "BLOB",    "VARCHAR"};

bool valid_json(const std::string& text) { return zolvet::try_parse_strict(text).has_value(); }

std::string postgres_cell(std::string_view value, int format, std::string_view type, bool is_enum) {
    std::unique_ptr<PGresult, decltype(&PQclear)> result(PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK), &PQclear);
    PGresAttDesc column{};
    column.name = const_cast<char*>("v");
    column.format = format;
    if (!PQsetResultAttrs(result.get(), 1, &column)) return "null";
    if (!PQsetvalue(result.get(), 0, 0, const_cast<char*>(value.data()), static_cast<int>(value.size()))) return "null";
    std::string out;
    zolvet::db_postgres::postgres_cell_to_json(out, result.get(), 0, 0,
                                               zolvet::db_postgres::ColumnType{std::string(type), is_enum});
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t choice = data[0];
    const std::string_view value = zolvet::fuzz::as_text(data + 1, size - 1);
    const std::string_view pg_type = kPostgresTypes[choice % kPostgresTypes.size()];
    const bool is_enum = pg_type == "MOOD";
    FUZZ_CHECK(valid_json(postgres_cell(value, 0, pg_type, is_enum)));
    FUZZ_CHECK(valid_json(postgres_cell(value, 1, pg_type, is_enum)));
    std::string out;
    zolvet::db_mysql::append_mysql_cell(out, value.data(), value.size(), kMysqlTypes[choice % kMysqlTypes.size()]);
    FUZZ_CHECK(valid_json(out));
    return 0;
}
