// The SQL statement scanner and guard of the extensions' SQLite connections:
// any text scans without fault, statements keep at most eight tokens, and
// the guard's verdict agrees with the scan (and refuses a NUL).
#include "core/error.h"
#include "db/sqlite/statement_scan.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = zolvet::fuzz::as_text(data, size);
    auto statements = zolvet::db_sqlite::split_sql_statements(text);
    std::size_t with_tokens = 0;
    bool refused_by_scan = false;
    for (const auto& statement : statements) {
        FUZZ_CHECK(statement.size() <= 8);
        if (statement.empty()) continue;
        ++with_tokens;
        const auto& first = statement.front();
        if (!first.quoted && (first.word == "attach" || first.word == "detach")) refused_by_scan = true;
        if (!first.quoted && first.word == "vacuum") {
            for (const auto& token : statement) refused_by_scan |= !token.quoted && token.word == "into";
        }
    }
    FUZZ_CHECK(zolvet::db_sqlite::has_multiple_statements(text) == (with_tokens >= 2));
    bool refused = false;
    try {
        zolvet::db_sqlite::sqlite_statement_guard(text);
    } catch (const zolvet::Error&) {
        refused = true;
    }
    // A NUL would end the text SQLite reads: the guard refuses it whatever
    // the statements are.
    const bool holds_nul = text.find('\0') != std::string_view::npos;
    FUZZ_CHECK(refused == (refused_by_scan || holds_nul));
    return 0;
}
