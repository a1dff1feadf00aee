// Task boards kept as files: one "<id>.json" per board in the "boards"
// folder of an extension's folder. The core neither parses nor checks a
// board's text. Called from command tasks on the runtime's blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace zolvet::lib {
class App;
}

namespace zolvet::sync {

inline constexpr std::size_t kBoardLimit = 16777216;  // 16 MiB

struct TaskBoardEntry {
    std::string id;            // the file name without ".json"
    std::uint64_t modified_ms;  // 0 when unknown or before 1970

    Json to_json() const;  // {"id", "modifiedMs"}
};

// <extension folder>/boards/<trimmed id>.json. The board id is checked
// first ("Invalid script name"), then the slug.
std::filesystem::path board_file_path(lib::App& app, std::string_view slug, std::string_view board_id);

// Newest first; equal times keep the folder's order. [] without a boards folder.
std::vector<TaskBoardEntry> list_task_boards(lib::App& app, std::string_view slug);
std::optional<std::string> read_task_board(lib::App& app, std::string_view slug, std::string_view board_id);
// The size limit is checked before the id and the slug.
void write_task_board(lib::App& app, std::string_view slug, std::string_view board_id, std::string_view data);
// A board that does not exist counts as deleted.
void delete_task_board(lib::App& app, std::string_view slug, std::string_view board_id);

}  // namespace zolvet::sync
