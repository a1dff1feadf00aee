/*
 * Hands out one shared mutex per path, which the map holds only weakly, so the callers' pointers
 * decide how long it lives.
 */
#include "core/file_write_locks.h"

namespace zolvet {

// The caller does the locking, and must keep the pointer until it has unlocked.
std::shared_ptr<std::mutex> FileWriteLocks::lock_for(const std::filesystem::path& path) {
    std::lock_guard<std::mutex> hold(mu_);
    // Drop the entries of files nobody is writing any more.
    for (auto it = locks_.begin(); it != locks_.end();) {
        it = it->second.expired() ? locks_.erase(it) : std::next(it);
    }
    // Normalizing is textual: "a/./b" and "a/b" share an entry.
    auto& slot = locks_[path.lexically_normal().string()];
    auto lock = slot.lock();
    if (!lock) {
        lock = std::make_shared<std::mutex>();
        slot = lock;
    }
    return lock;
}

FileWriteLocks& file_write_locks() {
    static FileWriteLocks locks;
    return locks;
}

}  // namespace zolvet
