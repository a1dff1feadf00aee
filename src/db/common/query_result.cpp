/*
 * Turns finished statement results into the JSON text sent as the answer. Both entry points
 * reserve the estimated length once, then let one shared writer append each record to a single
 * string. Cells were encoded when the rows were collected, so only column names are encoded here.
 */
#include "db/common/query_result.h"

#include <charconv>

#include "core/error.h"
#include "core/utf8_check.h"
#include "db/common/cells.h"

namespace zolvet::db_common {
namespace {

// The largest 64-bit value has 20 digits, so the 24-byte buffer always suffices and `ec` needs no
// check.
void append_unsigned(std::string& out, std::uint64_t value) {
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, end);
}

void write_record(std::string& out, QueryResult&& result) {
    out += "{\"columns\":[";
    for (std::size_t i = 0; i < result.columns.size(); ++i) {
        if (i) out.push_back(',');
        const std::string& name = result.columns[i];
        // A throw leaves `out` half written; both callers hold it as a local, so no partial JSON
        // escapes.
        if (!is_valid_utf8(name)) throw Error("column name is not valid UTF-8");
        append_text_cell(out, name);
    }
    out += "],\"rows\":[";
    out += result.rows.text();
    // Frees this record's rows once copied, so a long list of results is not held twice in full.
    result.rows = RowBuffer();
    out += "],\"affectedRows\":";
    append_unsigned(out, result.affected_rows);
    out += ",\"lastInsertId\":";
    if (result.last_insert_id) append_unsigned(out, *result.last_insert_id);
    else out += "null";
    out += ",\"truncated\":";
    out += result.truncated ? "true" : "false";
    out.push_back('}');
}

std::size_t estimated_size(const QueryResult& result) {
    std::size_t size = 96;
    // Three extra bytes per name: two quotes and a comma. Escapes can exceed the estimate, which
    // merely costs a reallocation.
    for (const auto& c : result.columns) size += c.size() + 3;
    size += result.rows.text().size();
    return size;
}

}  // namespace

std::string serialize_query_result(QueryResult&& result) {
    std::string out;
    out.reserve(estimated_size(result));
    write_record(out, std::move(result));
    return out;
}

std::string serialize_query_results(std::vector<QueryResult>&& results) {
    std::size_t size = 2;
    for (const auto& r : results) size += estimated_size(r);
    std::string out;
    out.reserve(size);
    out.push_back('[');
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (i) out.push_back(',');
        write_record(out, std::move(results[i]));
    }
    out.push_back(']');
    results.clear();
    return out;
}

}  // namespace zolvet::db_common
