// The account database's shape: the built-in, ordered list of migrations and
// the runner that applies the ones a database has not recorded yet. The list
// only ever grows at its end; an applied version never runs again.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "sync/db/sqlite.h"

namespace zolvet::sync {

struct Migration {
    std::int64_t version;
    std::string_view sql;  // one batch, run in one transaction
};

// Versions 1 to 11, in increasing order.
std::span<const Migration> account_migrations();

// Creates schema_migrations when missing, then applies each unrecorded
// migration in list order, each in its own "BEGIN DEFERRED" transaction
// together with its record. Throws Error with one of:
// "schema_migrations bootstrap failed: ", "migration check failed: ",
// "migration <v> txn failed: ", "migration <v> failed: ",
// "migration <v> record failed: ", "migration <v> commit failed: " + error.
void run_migrations(Connection& conn);

// The same with another list and clock, for tests and tools.
void run_migrations(Connection& conn, std::span<const Migration> migrations,
                    const std::function<std::int64_t()>& now_ms);

// Milliseconds since the Unix epoch; 0 when the clock reads earlier.
std::int64_t unix_ms_or_zero();

}  // namespace zolvet::sync
