// The installed dataset behind its reader-writer lock, shared by the state
// and the server thread. A writer that fails midway breaks the lock: later
// readers and writers are refused rather than served a half-installed set.
//
// An installed dataset is never changed: a swap installs a new one, and a
// request holds the one it started with (`snapshot`) while it builds its
// answer, so a swap waits only for the route lookup, never for a body being
// generated.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "mock/server/dataset.h"

namespace zolvet::mock_server {

class SharedDataset {
public:
    class ReadGuard {
    public:
        explicit ReadGuard(const SharedDataset& owner) : lock_(owner.mu_), dataset_(owner.dataset_.get()) {}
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
        const MockDataset& operator*() const { return *owner_->dataset_; }
        const MockDataset* operator->() const { return owner_->dataset_.get(); }
        void install(MockDataset dataset) const {
            owner_->dataset_ = std::make_shared<const MockDataset>(std::move(dataset));
        }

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
    // The installed dataset, kept alive for as long as the caller holds it;
    // none when the lock is broken.
    std::shared_ptr<const MockDataset> snapshot() const {
        std::shared_lock<std::shared_mutex> lock(mu_);
        if (poisoned_.load(std::memory_order_relaxed)) return nullptr;
        return dataset_;
    }
    std::unique_ptr<WriteGuard> write() {
        auto guard = std::make_unique<WriteGuard>(*this);
        if (poisoned_.load(std::memory_order_relaxed)) return nullptr;
        return guard;
    }

    void poison_for_test() { poisoned_ = true; }

private:
    mutable std::shared_mutex mu_;  // guards dataset_ (the pointer; the dataset itself is immutable)
    std::atomic<bool> poisoned_{false};
    std::shared_ptr<const MockDataset> dataset_ = std::make_shared<const MockDataset>();
};

}  // namespace zolvet::mock_server
