// The first hand-off: the signed-out database file becomes the account's
// database, moved whole (across file systems by a checked copy), with a
// marker in the account folder while it runs, and its completion at the
// next start when the program stopped half-way.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/awaitable.hpp>

namespace zolvet::lib {
class App;
}

namespace zolvet::handoff {

// ".handoff-in-progress" in the account folder while a hand-off runs: an
// armed guard deletes it when it goes (success or failure), so only a stop
// of the process leaves it behind.
class HandoffMarker {
public:
    // Writes the marker (empty, private); throws Error with the file error.
    static HandoffMarker write(const std::filesystem::path& account_dir);
    HandoffMarker(HandoffMarker&& other) noexcept;
    HandoffMarker& operator=(HandoffMarker&&) = delete;
    ~HandoffMarker();
    void disarm() noexcept { armed_ = false; }
    const std::filesystem::path& path() const { return path_; }

private:
    explicit HandoffMarker(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
    bool armed_ = true;
};

// The file operations a move uses, replaceable by tests.
struct MoveOps {
    std::function<void(const std::filesystem::path&, const std::filesystem::path&, std::error_code&)> rename;
    // Copies the bytes (the destination created private); throws Error.
    std::function<void(const std::filesystem::path&, const std::filesystem::path&)> copy;
    // Called before each step of a copy across file systems with its name
    // ("sentinel", "copy", "size-check", "mark-complete", "delete-source",
    // "drop-marker"): where a test stops the process.
    std::function<void(std::string_view)> before_step;
};
MoveOps default_move_ops();

// Moves a database file and its -wal/-shm files. A rename across file
// systems (EXDEV) copies instead: a ".copying" sentinel beside the
// destination while the file and its side files are copied and flushed, a
// size check, then the sentinel renamed to ".copied" (synced) and only then
// the source deleted and the marker removed. On a failure before the rename
// the sentinel stays so the next open discards the partial copy; after it,
// the next start deletes a source still there. Side files of a rename are
// moved best-effort. Throws Error.
void move_db_file_set(const std::filesystem::path& source, const std::filesystem::path& destination,
                      const MoveOps& ops = default_move_ops());

// The whole first hand-off into `account_id` (the caller holds the switch
// lock and has no connection open on the signed-out file). Throws Error.
boost::asio::awaitable<void> run_first_handoff(lib::App& app, std::string account_id);

// At start-up, with the account start-up opened: finishes a first hand-off
// that a stop interrupted (re-keys the signed-out documents, writes
// device.json, removes the marker). Throws Error.
void resume_if_marked(lib::App& app, const std::optional<std::string>& boot_account);

}  // namespace zolvet::handoff
