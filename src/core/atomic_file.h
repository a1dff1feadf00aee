// Rewrites a file so that after a crash either the old or the new content is
// found, never half of each: write a sibling ".tmp", flush it, rename it over
// the target, then flush the folder.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "core/unique_fd.h"

namespace zolvet {

class AtomicFile {
public:
    // Creates "<path>.tmp" (truncating a stale one). Throws std::system_error.
    explicit AtomicFile(std::filesystem::path path, unsigned mode = 0644);
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    // Without commit() the ".tmp" is removed.
    ~AtomicFile();

    void write(std::string_view bytes);
    void write(std::span<const std::byte> bytes);
    // fsync, rename over the target, fsync the folder.
    void commit();

    const std::filesystem::path& temp_path() const { return temp_; }

private:
    std::filesystem::path path_;
    std::filesystem::path temp_;
    UniqueFd fd_;
    bool committed_ = false;
};

// One call: the whole content, committed.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);

// The hidden sibling a writer fills before renaming it over `target`:
// ".<name>.<pid>.<n>.tmp", with this process's id and a number no other
// call of this process returns. The process id is what lets a later run
// tell a temporary left by a killed writer from one being written now.
std::filesystem::path process_temp_path(const std::filesystem::path& target);

// Removes the files of `folder` named as process_temp_path names them (for
// a target called `name`, or any name when `name` is empty) whose process no
// longer runs. A file of a running process, this one included, stays: it
// may be being written. Failures are ignored; the number removed.
std::size_t remove_stale_temp_files(const std::filesystem::path& folder, std::string_view name = {});

// Reads a whole file; throws std::system_error when it cannot be opened or read.
std::string read_file(const std::filesystem::path& path);

}  // namespace zolvet
