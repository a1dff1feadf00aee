// Per-path locks for writers that must not overlap: a file and its
// companion written as a pair, or a read-modify-write of one file. Any
// thread may call; a lock lives while some writer holds it.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace zolvet {

class FileWriteLocks {
public:
    std::shared_ptr<std::mutex> lock_for(const std::filesystem::path& path);

private:
    std::mutex mu_;  // guards locks_
    std::unordered_map<std::string, std::weak_ptr<std::mutex>> locks_;
};

// The process-wide locks, one per path string.
FileWriteLocks& file_write_locks();

}  // namespace zolvet
