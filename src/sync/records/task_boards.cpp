/*
 * Lists, reads, writes and deletes board files in an extension's boards folder. Each operation
 * first derives its paths: an absolute one, and for calls that take the account folder separately,
 * the same place relative to it. Writing and deleting hold the lock of that one file, so they take
 * turns on a board, while reading and listing take no lock. System errors are turned into an Error
 * whose text names the operation that failed.
 */
#include "sync/records/task_boards.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "core/atomic_file.h"
#include "core/file_write_locks.h"
#include "core/remove_below.h"
#include "core/error.h"
#include "core/utf8_check.h"
#include "sync/records/extension_storage.h"
#include "sync/db/paths.h"
#include "sync/db/private_files.h"
#include "fs_guard/fs_guard.h"

namespace zolvet::sync {
namespace {

constexpr std::string_view kBoardTooLarge = "Board data exceeds the 16 MiB limit";

std::uint64_t modified_ms_of(const std::filesystem::path& path) {
    struct stat st {};
    // The entry itself, not what a link points at.
    if (::lstat(path.c_str(), &st) != 0) return 0;
    // A negative time would turn into a huge unsigned number and sort as the newest board.
    if (st.st_mtim.tv_sec < 0) return 0;
    // Whole milliseconds, rounded down: 12 s and 345678901 ns give 12345.
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
           static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

// The id of a board file name: the stem before a final ".json", when the
// name has an extension at all (".json" alone has none).
std::optional<std::string> board_id_of(const std::string& name) {
    // The last dot decides: "a.b.json" has the id "a.b", while "a.json.bak" and "a.JSON" are
    // skipped.
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    if (std::string_view(name).substr(dot + 1) != "json") return std::nullopt;
    std::string stem = name.substr(0, dot);
    // The id is later put into JSON, whose text must be UTF-8, so a name in other bytes is left
    // out of the list.
    if (!is_valid_utf8(stem)) return std::nullopt;
    return stem;
}

// A board file's place below the account folder.
std::filesystem::path board_relative_path(std::string_view slug, const std::filesystem::path& file) {
    // Takes the name from the finished path, so it carries the checked id and not the caller's raw
    // text.
    return std::filesystem::path("extensions") / std::string(slug) / "boards" / file.filename();
}

}  // namespace

Json TaskBoardEntry::to_json() const {
    Json out = Json::object();
    out["id"] = id;
    out["modifiedMs"] = modified_ms;
    return out;
}

std::filesystem::path board_file_path(lib::App& app, std::string_view slug, std::string_view board_id) {
    std::string id = fs_guard::checked_file_name(board_id);
    // The suffix is appended to the text, so a dot in the id survives: "v1.2" becomes "v1.2.json".
    return extension_dir(app, slug) / "boards" / (id + ".json");
}

std::vector<TaskBoardEntry> list_task_boards(lib::App& app, std::string_view slug) {
    std::filesystem::path dir = extension_dir(app, slug) / "boards";
    std::vector<TaskBoardEntry> out;
    std::error_code ec;
    // Never listed through a link where our folder belongs.
    open_private_dirs_below(current_account_dir(app), std::filesystem::path("extensions") / std::string(slug) / "boards",
                            MissingDirs::Fail, ec);
    // Only the link error matters from this call. Others, such as a missing folder, are cleared
    // and left to the iterator below to report.
    if (ec == std::errc::too_many_symbolic_link_levels) throw Error("Failed to list boards: " + os_error_text(ec));
    ec.clear();
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) {
        // No boards folder yet simply means no boards.
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return out;
        throw Error("Failed to list boards: " + os_error_text(ec));
    }
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        auto id = board_id_of(name);
        if (!id) continue;
        out.push_back({std::move(*id), modified_ms_of(it->path())});
    }
    // A failed increment turns the iterator into the end iterator, so the loop may stop as if it
    // were done. This check tells a partly read folder from a complete one.
    if (ec) throw Error("Failed to list boards: " + os_error_text(ec));
    // The stable sort is what keeps the folder's order for equal times, including entries whose
    // time is 0.
    std::stable_sort(out.begin(), out.end(),
                     [](const TaskBoardEntry& a, const TaskBoardEntry& b) { return a.modified_ms > b.modified_ms; });
    return out;
}

std::optional<std::string> read_task_board(lib::App& app, std::string_view slug, std::string_view board_id) {
    std::filesystem::path file = board_file_path(app, slug, board_id);
    try {
        return read_text_file_if_exists(current_account_dir(app), board_relative_path(slug, file));
    } catch (const std::system_error& e) {
        // Only system errors are reworded; other exceptions pass through unchanged.
        throw Error("Failed to read board: " + os_error_text(e.code()));
    }
}

void write_task_board(lib::App& app, std::string_view slug, std::string_view board_id, std::string_view data) {
    if (data.size() > kBoardLimit) throw Error(std::string(kBoardTooLarge));
    std::filesystem::path file = board_file_path(app, slug, board_id);
    try {
        // The parent path drops the file name, so only folders are created. They must exist before
        // the file can be written.
        create_account_dirs(current_account_dir(app), board_relative_path(slug, file).parent_path());
    } catch (const std::system_error& e) {
        throw Error("Failed to create boards directory: " + os_error_text(e.code()));
    }
    // Declared before the guard so that it is destroyed after it: the mutex is unlocked while the
    // handle is still held.
    auto file_lock = file_write_locks().lock_for(file);
    std::lock_guard<std::mutex> hold(*file_lock);
    try {
        write_file_atomically(file, data, kPrivateFileMode);
    } catch (const std::system_error& e) {
        throw Error("Failed to write board: " + os_error_text(e.code()));
    }
}

void delete_task_board(lib::App& app, std::string_view slug, std::string_view board_id) {
    std::filesystem::path file = board_file_path(app, slug, board_id);
    // The key is the same path that write_task_board locks, so a deletion cannot run in the middle
    // of a write to that board.
    auto file_lock = file_write_locks().lock_for(file);
    std::lock_guard<std::mutex> hold(*file_lock);
    // By descriptors below the account folder: a link where extensions, the
    // slug's folder or boards belongs is refused, never deleted through.
    std::error_code ec;
    remove_below(current_account_dir(app), board_relative_path(slug, file), RemoveFolders::Never, ec);
    // If part of the path is not a folder, the board cannot exist there, which counts as deleted.
    if (ec && ec != std::errc::not_a_directory) throw Error("Failed to delete board: " + os_error_text(ec));
}

}  // namespace zolvet::sync
