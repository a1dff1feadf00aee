// Cutting a push batch to a byte budget, so one push request stays bounded
// while a single oversized entry still goes alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "sync/db/sqlite.h"

namespace zolvet::sync {

// One outbox row as the push drain reads it.
struct OutboxEntry {
    std::int64_t seq = 0;
    std::string workspace_id;
    std::string entity_type;
    std::string entity_id;
    std::string op;
    Json fields;  // null when the stored text is not JSON
    std::optional<std::int64_t> base_version;
    std::int64_t created_at = 0;
};

using SqlParam = std::variant<std::int64_t, std::string, Null>;

inline constexpr std::uint64_t kPushBudgetBytes = 3'000'000;
inline constexpr std::uint64_t kRowOverheadBytes = 300;

// Runs `statement` (nine columns: the eight of OutboxEntry, then the byte
// size of fields) with `params` bound to ?1, ?2 ... and keeps the leading
// rows whose summed cost (300 + size each) stays within `budget`. The first
// row is always kept; reading stops at the first row that would go above
// the budget. Throws SqliteError with the library's text, also when the
// number of parameters does not match the statement.
std::vector<OutboxEntry> collect_within_budget(Statement& statement, const std::vector<SqlParam>& params,
                                               std::uint64_t budget);

// The scope's queued rows in seq order, at most `batch_size`, leaving out
// the entity ids of the JSON array `exclude_list`, cut to the push budget.
std::vector<OutboxEntry> pending_outbox(Connection& conn, std::string_view scope, std::int64_t batch_size,
                                        std::string_view exclude_list);

}  // namespace zolvet::sync
