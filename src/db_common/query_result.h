// The result record of one statement, shared by every engine, and its JSON
// text. Rows are held already written as JSON (one array text per row), so a
// large result costs its text and nothing more, and writing the answer is a
// concatenation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zolvet::db_common {

struct QueryResult {
    std::vector<std::string> columns;
    std::vector<std::string> rows;  // each the JSON text of one array of cells
    std::uint64_t affected_rows = 0;
    std::optional<std::uint64_t> last_insert_id;
    bool truncated = false;
};

// {"columns":[...],"rows":[...],"affectedRows":n,"lastInsertId":n|null,"truncated":b}.
// Consumes the record, freeing rows as they are written. Throws Error when a
// column name is not valid UTF-8.
std::string serialize_query_result(QueryResult&& result);
// "[" records joined by "," "]".
std::string serialize_query_results(std::vector<QueryResult>&& results);

}  // namespace zolvet::db_common
