#include "sync/db/sync_db.h"

#include <algorithm>
#include <thread>

#include "lib/app.h"

namespace zolvet::sync {

std::string target_text(const SyncTarget& target) { return target ? *target : std::string(kLocalTarget); }

SyncTarget target_from_text(std::string_view text) {
    if (text == kLocalTarget) return std::nullopt;
    return std::string(text);
}

SyncDb::SyncDb() : slot_(std::string(kSyncDbLockPoisoned)), key_(std::string(kKeyLockPoisoned)) {}

SyncDb::SyncDb(SyncDbState state)
    : slot_(std::string(kSyncDbLockPoisoned), std::move(state)), key_(std::string(kKeyLockPoisoned)) {}

void SyncDb::wipe_key() noexcept {
    if (key_.is_poisoned()) return;
    try {
        auto key = key_.lock();
        // SecretBytes overwrites its bytes with zeros when released.
        key->reset();
    } catch (const Error&) {
        // Poisoned between the check and the lock: leave it as it is.
    }
}

void SyncDb::let_waiters_in(std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (waiting_.load(std::memory_order_relaxed) > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

namespace {

// A batch stops growing here, so the first writer of a long queue is not
// held behind an unbounded transaction.
constexpr std::size_t kMaxSharedWrites = 256;

}  // namespace

void SyncDb::run_shared_write(detail::PendingWrite& write) noexcept {
    std::unique_lock lock(write_mu_);
    write_queue_.push_back(&write);
    while (!write.done) {
        if (write_leader_) {
            write_cv_.wait(lock);
            continue;
        }
        // Nobody commits now: this caller leads the next batch, which holds
        // its own write and everything queued before it.
        write_leader_ = true;
        std::size_t n = std::min(write_queue_.size(), kMaxSharedWrites);
        std::vector<detail::PendingWrite*> batch(write_queue_.begin(), write_queue_.begin() + static_cast<long>(n));
        write_queue_.erase(write_queue_.begin(), write_queue_.begin() + static_cast<long>(n));
        lock.unlock();
        commit_batch(batch);
        lock.lock();
        // A waiter may return (and drop its PendingWrite) as soon as it sees
        // done, so nothing of the batch is touched after this loop.
        for (auto* w : batch) w->done = true;
        write_leader_ = false;
        write_cv_.notify_all();
    }
}

std::size_t SyncDb::queued_writes_for_test() {
    std::lock_guard lock(write_mu_);
    return write_queue_.size();
}

void SyncDb::commit_batch(const std::vector<detail::PendingWrite*>& batch) noexcept {
    try {
        with_sync_conn(*this, [&](Connection& conn) {
            if (batch.size() == 1) {
                // Alone: the transaction is the write's own, no savepoint needed.
                detail::PendingWrite* w = batch.front();
                Transaction tx(conn, TxMode::Immediate);
                try {
                    w->work(conn);
                } catch (...) {
                    w->failure = std::current_exception();
                    return;  // tx rolls back
                }
                tx.commit();
                w->committed = true;
                return;
            }
            std::vector<detail::PendingWrite*> left = batch;
            while (!left.empty()) {
                Transaction tx(conn, TxMode::Immediate);
                std::vector<detail::PendingWrite*> held;
                std::vector<detail::PendingWrite*> retry;
                for (std::size_t i = 0; i < left.size(); ++i) {
                    detail::PendingWrite* w = left[i];
                    conn.prepare("SAVEPOINT shared_write").run();
                    try {
                        w->work(conn);
                        conn.prepare("RELEASE shared_write").run();
                        held.push_back(w);
                    } catch (...) {
                        w->failure = std::current_exception();
                        if (!conn.in_transaction()) {
                            // Some failures (a full disk, an I/O error) make
                            // SQLite roll back the whole transaction: the
                            // writes held so far are gone, so they run again
                            // in a fresh one together with those not yet run.
                            retry = std::move(held);
                            retry.insert(retry.end(), left.begin() + static_cast<long>(i) + 1, left.end());
                            break;
                        }
                        conn.prepare("ROLLBACK TO shared_write").run();
                        conn.prepare("RELEASE shared_write").run();
                    }
                }
                if (!conn.in_transaction()) {
                    left = std::move(retry);
                    continue;
                }
                tx.commit();
                for (auto* w : held) w->committed = true;
                break;
            }
        });
    } catch (...) {
        // The lock, the BEGIN or the COMMIT failed: no write of the batch
        // that had not failed on its own is stored, and each caller hears why.
        for (auto* w : batch) {
            if (!w->committed && !w->failure) w->failure = std::current_exception();
        }
    }
}

std::optional<SyncTarget> current_sync_target(SyncDb& db) {
    auto guard = db.slot().lock();
    if (!guard->has_value()) return std::nullopt;
    return (*guard)->target;
}

std::optional<std::string> current_sync_account(SyncDb& db) noexcept {
    try {
        auto target = current_sync_target(db);
        if (target && *target) return **target;
    } catch (const Error&) {
        // A poisoned lock counts as no account, like an unconfigured slot.
    }
    return std::nullopt;
}

SyncLocation current_sync_location(SyncDb& db) {
    auto guard = db.slot().lock();
    if (!guard->has_value()) detail::refuse(guard, kSyncDbUnavailable);
    return SyncLocation{(*guard)->target, (*guard)->db_path};
}

SyncDb& sync_db_of(lib::App& app) {
    auto db = app.state<SyncDb>();
    if (!db) throw Error(std::string(kSyncDbNotManaged));
    return *db;
}

}  // namespace zolvet::sync
