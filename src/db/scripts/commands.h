// Saved SQL scripts of the database manager: one ".sql" file per script,
// with an optional ".json" side file of metadata, in the current account's
// folder scripts/db (shared) or scripts/db/<scope>. Written in place.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/json.h"

namespace zolvet::lib {
class CommandRegistry;
}

namespace zolvet::db_scripts {

void register_script_commands(lib::CommandRegistry& commands);

// The scripts of one folder as listing records, in the file system's order;
// an empty array when the folder does not exist.
Json list_db_scripts(const std::filesystem::path& folder);

}  // namespace zolvet::db_scripts
