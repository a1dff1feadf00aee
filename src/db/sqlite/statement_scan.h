// A light scanner of SQL text: splits it into statements at semicolons
// outside quotes and comments, keeping the first eight words of each, so the
// executors can count statements and refuse ATTACH, DETACH and VACUUM INTO
// before anything reaches the database. Pure; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zolvet::db_sqlite {

// A word (ASCII letters lower-cased) or a quoted item, which equals no word.
struct SqlToken {
    bool quoted = false;
    std::string word;
    bool operator==(const SqlToken&) const = default;
};
using ScannedStatement = std::vector<SqlToken>;  // at most 8 tokens

std::vector<ScannedStatement> split_sql_statements(std::string_view sql);

// At least two statements that hold a token.
bool has_multiple_statements(std::string_view sql);

// Throws Error for a statement that starts with ATTACH or DETACH, or with
// VACUUM and holds INTO among its first eight tokens.
void sqlite_statement_guard(std::string_view sql);

}  // namespace zolvet::db_sqlite
