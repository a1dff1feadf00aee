// Moving a board (a top-level extension record with its whole tree) between
// the user's personal scope and a team scope on this device, after the cloud
// service has moved it on its side. The rows keep their ids, version and
// server_seq; their queued outbox entries follow them; nothing new is queued
// and no sync task is woken. Each runs in the caller's transaction.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zolvet::sync {

class Connection;

// "personal:<user>" -> "team:<team>"; the root is marked visibility "team"
// with its teamId. Throws "not_found" / "not_top_level" before writing, or
// the database's text. Answers the moved ids, root first, then by id.
std::vector<std::string> move_records_to_team_scope(Connection& conn, std::string_view user_id,
                                                    std::string_view extension_id, std::string_view root_id,
                                                    std::string_view team_id);

// "team:<team>" -> "personal:<user>"; the root is marked visibility
// "private" with a null teamId. Same answers and failures.
std::vector<std::string> move_records_to_personal_scope(Connection& conn, std::string_view user_id,
                                                        std::string_view extension_id, std::string_view root_id,
                                                        std::string_view team_id);

}  // namespace zolvet::sync
