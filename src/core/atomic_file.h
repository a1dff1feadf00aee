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

// Reads a whole file; throws std::system_error when it cannot be opened or read.
std::string read_file(const std::filesystem::path& path);

}  // namespace zolvet
