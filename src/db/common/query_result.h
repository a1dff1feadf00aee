// The result record of one statement, shared by every engine, and its JSON
// text. Rows are held already written as JSON in one buffer, so a large
// result costs its text and nothing more, and writing the answer is a
// concatenation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zolvet::db_common {

// Rows written as JSON arrays of cells, joined by commas.
class RowBuffer {
public:
    // The buffer to append one row's array text to; close_row() ends it.
    std::string& open_row() {
        if (count_ > 0) text_.push_back(',');
        return text_;
    }
    void close_row() { ++count_; }
    void add(std::string_view row_json) {
        open_row().append(row_json);
        close_row();
    }
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    const std::string& text() const { return text_; }

private:
    std::string text_;
    std::size_t count_ = 0;
};

struct QueryResult {
    std::vector<std::string> columns;
    RowBuffer rows;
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
