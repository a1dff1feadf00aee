// The installed dataset behind its reader-writer lock, shared by the state
// and the server thread. A writer that fails midway breaks the lock: later
// readers and writers are refused rather than served a half-installed set.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "mock_server/dataset.h"

namespace zolvet::mock_server {

class SharedDataset {
public:
    class ReadGuard {
    public:
        explicit ReadGuard(const SharedDataset& owner) : lock_(owner.mu_), dataset_(&owner.dataset_) {}
        const MockDataset& operator*() const { return *dataset_; }
        const MockDataset* operator->() const { return dataset_; }

    private:
        std::shared_lock<std::shared_mutex> lock_;
        const MockDataset* dataset_;
    };

    class WriteGuard {
    public:
        explicit WriteGuard(SharedDataset& owner)
            : owner_(&owner), lock_(owner.mu_), exceptions_(std::uncaught_exceptions()) {}
        WriteGuard(const WriteGuard&) = delete;
        WriteGuard& operator=(const WriteGuard&) = delete;
        ~WriteGuard() {
            if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
        }
        MockDataset& operator*() const { return owner_->dataset_; }
        MockDataset* operator->() const { return &owner_->dataset_; }

    private:
        SharedDataset* owner_;
        std::unique_lock<std::shared_mutex> lock_;
        int exceptions_;
    };

    // None when the lock is broken.
    std::optional<ReadGuard> read() const {
        std::optional<ReadGuard> guard(std::in_place, *this);
        if (poisoned_.load(std::memory_order_relaxed)) return std::nullopt;
        return guard;
    }
    std::unique_ptr<WriteGuard> write() {
        auto guard = std::make_unique<WriteGuard>(*this);
        if (poisoned_.load(std::memory_order_relaxed)) return nullptr;
        return guard;
    }

    void poison_for_test() { poisoned_ = true; }

private:
    mutable std::shared_mutex mu_;  // guards dataset_
    std::atomic<bool> poisoned_{false};
    MockDataset dataset_;
};

}  // namespace zolvet::mock_server
