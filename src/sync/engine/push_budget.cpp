#include "sync/engine/push_budget.h"

#include <limits>

#include <fmt/format.h>

#include "core/json_lenient.h"

namespace zolvet::sync {
namespace {

constexpr int kSqliteRange = 25;  // SQLITE_RANGE: the library's code for a bad parameter index

std::uint64_t row_cost(std::optional<std::int64_t> size) {
    if (!size || *size <= 0) return kRowOverheadBytes;
    return kRowOverheadBytes + static_cast<std::uint64_t>(*size);
}

constexpr int kSqliteMismatch = 20;  // SQLITE_MISMATCH: a value of the wrong type

// A NULL where the row must hold a value is refused, not read as "" or 0.
void require_value(const Statement& st, int index) {
    if (st.column_is_null(index)) {
        throw SqliteError(kSqliteMismatch,
                          fmt::format("Invalid column type Null at index: {}, name: {}", index, st.column_name(index)));
    }
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::uint64_t>::max();
    return sum;
}

}  // namespace

std::vector<OutboxEntry> collect_within_budget(Statement& statement, const std::vector<SqlParam>& params,
                                               std::uint64_t budget) {
    // SQLite itself leaves missing parameters NULL; a caller passing the
    // wrong number is a fault to report, not a query to run.
    if (static_cast<int>(params.size()) != statement.parameter_count()) {
        throw SqliteError(kSqliteRange, fmt::format("wrong number of parameters: the statement has {}, {} given",
                                                    statement.parameter_count(), params.size()));
    }
    int index = 0;
    for (const auto& param : params) {
        ++index;
        std::visit([&](const auto& value) { statement.bind(index, value); }, param);
    }

    std::vector<OutboxEntry> taken;
    std::uint64_t total = 0;
    while (statement.step()) {
        for (int column = 0; column <= 7; ++column) {
            if (column != 6) require_value(statement, column);
        }
        OutboxEntry entry;
        entry.seq = statement.get<std::int64_t>(0);
        entry.workspace_id = statement.get<std::string>(1);
        entry.entity_type = statement.get<std::string>(2);
        entry.entity_id = statement.get<std::string>(3);
        entry.op = statement.get<std::string>(4);
        // Lenient on purpose: what the user stored is sent as it is; only text
        // that is not JSON at all goes out as null.
        std::optional<Json> fields = parse_lenient(statement.column_text_view(5));
        entry.fields = fields ? std::move(*fields) : Json(nullptr);
        entry.base_version = statement.get<std::optional<std::int64_t>>(6);
        entry.created_at = statement.get<std::int64_t>(7);
        std::uint64_t next = saturating_add(total, row_cost(statement.get<std::optional<std::int64_t>>(8)));
        // Stop before the row, never step past it: later rows stay queued.
        if (!taken.empty() && next > budget) break;
        total = next;
        taken.push_back(std::move(entry));
    }
    return taken;
}

std::vector<OutboxEntry> pending_outbox(Connection& conn, std::string_view scope, std::int64_t batch_size,
                                        std::string_view exclude_list) {
    Statement st = conn.prepare(
        "SELECT seq, workspace_id, entity_type, entity_id, op, fields, base_version, created_at, "
        "length(CAST(fields AS BLOB)) FROM outbox WHERE workspace_id = ?1\n"
        "               AND entity_id NOT IN (SELECT value FROM json_each(?3))\n"
        "             ORDER BY seq LIMIT ?2");
    return collect_within_budget(st, {std::string(scope), batch_size, std::string(exclude_list)}, kPushBudgetBytes);
}

}  // namespace zolvet::sync
