// How far a scope has pulled from the cloud service: the highest server
// sequence number applied, kept as decimal text in its sync_state row.
// Both routines run on the caller's connection, inside its hold of the
// account database lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zolvet::sync {

class Connection;

inline constexpr std::string_view kCloudTarget = "cloud";

// The stored cursor text as a number: NULL, the empty text, a lone sign and
// anything but an optional sign and digits within 64 bits read as 0.
std::int64_t parse_pull_cursor(std::optional<std::string_view> stored);

// The scope's cursor for `target`; 0 without a row. Throws the query's text.
std::int64_t read_pull_cursor(Connection& conn, std::string_view scope, std::string_view target);

// Stores `cursor` unless the stored value is larger, and always refreshes
// last_pull_at to now. Creates the row when it is missing.
void set_pull_cursor(Connection& conn, std::string_view scope, std::string_view target, std::int64_t cursor);

// last_pull_at of the scope's row; none without a row or when NULL.
std::optional<std::int64_t> read_last_pull_at(Connection& conn, std::string_view scope, std::string_view target);

}  // namespace zolvet::sync
