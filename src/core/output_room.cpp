/*
 * Counts bytes waiting for a reader and holds callbacks while it is too far behind. Added and
 * taken move the count, and full_ remembers which limit was crossed last.
 */
#include "core/output_room.h"

namespace zolvet {

void OutputRoom::added(std::size_t bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    bytes_ += bytes;
    if (bytes_ >= high_) full_ = true;
}

void OutputRoom::taken(std::size_t bytes) {
    std::unique_lock<std::mutex> lock(mu_);
    // Clamped at zero, since the unsigned count would otherwise wrap to a huge value.
    bytes_ -= bytes < bytes_ ? bytes : bytes_;
    // With the defaults, 8 MiB sets full_ and 5 MiB still leaves it set; only below 4 MiB do
    // waiters run.
    if (full_ && bytes_ < low_) {
        full_ = false;
        release_locked(lock);
    }
}

bool OutputRoom::has_room() const {
    std::lock_guard<std::mutex> lock(mu_);
    return open_ || !full_;
}

void OutputRoom::when_room(std::function<void()> ready) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!open_ && full_) {
            waiting_.push_back(std::move(ready));
            return;
        }
    }
    ready();
}

void OutputRoom::open() {
    std::unique_lock<std::mutex> lock(mu_);
    open_ = true;
    release_locked(lock);
}

std::size_t OutputRoom::waiting_bytes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return bytes_;
}

void OutputRoom::release_locked(std::unique_lock<std::mutex>& lock) {
    std::vector<std::function<void()>> ready;
    // The swap empties waiting_, so a callback that waits again is queued for the next release.
    ready.swap(waiting_);
    lock.unlock();
    // Outside the lock: a waiter may write (and so add) at once.
    for (auto& fn : ready) fn();
}

}  // namespace zolvet
