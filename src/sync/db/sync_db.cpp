#include "sync/db/sync_db.h"

#include <pthread.h>

#include <algorithm>
#include <thread>

#include "core/log.h"
#include "lib/app.h"
#include "sync/db/boot.h"
#include "sync/db/crypto_key.h"

namespace zolvet::sync {

std::string target_text(const SyncTarget& target) { return target ? *target : std::string(kLocalTarget); }

SyncTarget target_from_text(std::string_view text) {
    if (text == kLocalTarget) return std::nullopt;
    return std::string(text);
}

SyncDb::SyncDb() : slot_(std::string(kSyncDbLockPoisoned)), key_(std::string(kKeyLockPoisoned)) {}

SyncDb::SyncDb(SyncDbState state)
    : slot_(std::string(kSyncDbLockPoisoned), std::move(state)), key_(std::string(kKeyLockPoisoned)) {
    // The reader opens with the main connection, so the first read beside
    // a waiting write already has it.
    auto guard = slot_.lock();
    note_location(*guard);
    if (guard->has_value()) open_reader(**guard);
}

std::optional<SyncLocation> SyncDb::last_location() const {
    std::lock_guard<std::mutex> hold(location_mu_);
    return location_;
}

void SyncDb::note_location(const std::optional<SyncDbState>& state) {
    std::optional<SyncLocation> next;
    if (state) next = SyncLocation{state->target, state->db_path};
    std::lock_guard<std::mutex> hold(location_mu_);
    location_ = std::move(next);
}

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

// How long a caller waits for the slot between two looks at the exit.
constexpr auto kExitCheck = std::chrono::milliseconds(20);
// Statement steps between two looks at the exit: SQLite's progress handler
// counts a kept statement's steps over its runs, so a loop of short
// statements is interrupted as surely as one long one.
constexpr int kExitCheckSteps = 64;
// How much longer than the exit's start a hold or a wait may last: a save
// committing then lands, a hand-off merge does not hold the exit.
constexpr auto kExitGrace = std::chrono::milliseconds(250);

std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

SyncDb::Slot::Guard SyncDb::lock_counted() {
    waiting_.fetch_add(1, std::memory_order_relaxed);
    struct Done {
        std::atomic<int>& n;
        ~Done() { n.fetch_sub(1, std::memory_order_relaxed); }
    } done{waiting_};
    const std::int64_t since = steady_ns();
    for (;;) {
        std::optional<Slot::Guard> guard = slot_.try_lock_for(kExitCheck);
        // Refused also just as it got the slot: it waited behind a holder the exit cut.
        if (past_grace(since)) {
            if (guard) detail::refuse(*guard, kSyncDbClosing);
            throw Error(std::string(kSyncDbClosing));
        }
        if (guard) return std::move(*guard);
    }
}

SyncDb::Slot::Guard SyncDb::lock_slot() {
    waiting_.fetch_add(1, std::memory_order_relaxed);
    struct Done {
        std::atomic<int>& n;
        ~Done() { n.fetch_sub(1, std::memory_order_relaxed); }
    } done{waiting_};
    return slot_.lock();
}

bool SyncDb::past_grace(std::int64_t since) const noexcept {
    const std::int64_t started = exit_started_.load(std::memory_order_acquire);
    if (started == 0) return false;
    return steady_ns() >= std::max(started, since) + exit_grace_.load(std::memory_order_relaxed);
}

void SyncDb::close_at_exit(std::chrono::milliseconds grace) noexcept {
    exit_grace_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(grace).count(), std::memory_order_relaxed);
    std::int64_t not_started = 0;
    exit_started_.compare_exchange_strong(not_started, steady_ns(), std::memory_order_acq_rel);
}

void SyncDb::watch_for_exit(Connection& conn) noexcept {
    hold_started_.store(steady_ns(), std::memory_order_relaxed);
    hold_cut_.store(false, std::memory_order_release);
    // Set on every hold: the slot's connection changes with a switch or an unlock.
    conn.set_progress_handler(kExitCheckSteps, &SyncDb::on_progress, this);
}

int SyncDb::on_progress(void* self) {
    auto* db = static_cast<SyncDb*>(self);
    if (!db->past_grace(db->hold_started_.load(std::memory_order_relaxed))) return 0;
    db->hold_cut_.store(true, std::memory_order_release);
    return 1;
}

SyncDb::~SyncDb() {
    {
        std::lock_guard lock(queue_mu_);
        stopping_ = true;
    }
    work_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool SyncDb::on_db_thread() const noexcept { return thread_id_.load() == std::this_thread::get_id(); }

void SyncDb::push(Item item) noexcept {
    {
        std::lock_guard lock(queue_mu_);
        if (!stopping_) {
            queue_.push_back(std::move(item));
            if (!thread_.joinable()) thread_ = std::thread([this] { serve(); });
            work_cv_.notify_one();
            return;
        }
    }
    // Only while the handle is being destroyed: nothing queues after that,
    // but whatever does still runs, here.
    if (item.write) {
        commit_batch({item.write});
        finish_batch({item.write});
    } else {
        item.job->run();
    }
}

void SyncDb::serve() noexcept {
    pthread_setname_np(pthread_self(), "zolvet-db");
    // Before the first item: work that writes from here must know it.
    thread_id_.store(std::this_thread::get_id());
    std::unique_lock lock(queue_mu_);
    for (;;) {
        work_cv_.wait(lock, [&] { return !queue_.empty() || stopping_; });
        if (queue_.empty()) return;  // stopping, and everything queued has run
        ++active_;
        if (!queue_.front().write) {
            std::unique_ptr<detail::DbJob> job = std::move(queue_.front().job);
            queue_.pop_front();
            lock.unlock();
            job->run();
            job.reset();
        } else {
            lock.unlock();
            commit_front_writes();
        }
        lock.lock();
        --active_;
    }
}

void SyncDb::commit_front_writes() noexcept {
    // The slot is taken before the batch is: writes that arrive while the
    // thread waits for it join this commit.
    std::vector<detail::PendingWrite*> batch;
    auto take = [&] {
        std::lock_guard lock(queue_mu_);
        while (!queue_.empty() && queue_.front().write && batch.size() < kMaxSharedWrites) {
            batch.push_back(queue_.front().write);
            queue_.pop_front();
        }
    };
    try {
        with_sync_conn(*this, [&](Connection& conn) {
            defer_checkpoints(conn);
            take();
            commit_on(conn, batch);
        });
    } catch (...) {
        // No database, a poisoned lock, or a failed BEGIN or COMMIT: no
        // write of the batch that had not failed on its own is stored, and
        // each caller hears why.
        if (batch.empty()) take();
        for (auto* w : batch) {
            if (!w->committed && !w->failure) w->failure = std::current_exception();
        }
    }
    finish_batch(batch);
}

void SyncDb::defer_checkpoints(Connection& conn) noexcept {
    // Replaces SQLite's automatic checkpoint on this connection (set again
    // each time: the slot's connection changes with a switch or an unlock).
    conn.set_wal_hook(&SyncDb::on_wal_commit, this);
}

int SyncDb::on_wal_commit(void* self, sqlite3* handle, const char*, int pages) {
    // SQLite's own automatic checkpoint threshold.
    constexpr int kCheckpointPages = 1000;
    if (pages < kCheckpointPages) return 0;
    auto* db = static_cast<SyncDb*>(self);
    if (db->checkpoint_queued_.exchange(true)) return 0;
    bool queued = false;
    {
        std::lock_guard lock(db->queue_mu_);
        if (!db->stopping_ && db->thread_.joinable()) {
            db->queue_.push_back(Item{nullptr, std::make_unique<detail::DbJobOf<std::function<void()>>>([db] {
                db->checkpoint_queued_ = false;
                try {
                    // A busy reader only shortens it; the next commit asks again.
                    with_sync_conn(*db, [](Connection& conn) { Connection::checkpoint_passive(conn.handle()); });
                } catch (const Error&) {
                    // Closed or switched meanwhile: nothing to checkpoint here.
                }
            })});
            db->work_cv_.notify_one();
            queued = true;
        }
    }
    if (!queued) {
        // The thread is gone: checkpoint here, as SQLite would have.
        db->checkpoint_queued_ = false;
        Connection::checkpoint_passive(handle);
    }
    return 0;
}

void SyncDb::finish_batch(const std::vector<detail::PendingWrite*>& batch) noexcept {
    // A waiting caller may return (and drop its PendingWrite) as soon as it
    // sees done, and on_done may free its write: each write is read for the
    // last time before it is released.
    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard lock(queue_mu_);
        for (auto* w : batch) {
            if (w->on_done) callbacks.push_back(std::move(w->on_done));
            w->done = true;
        }
    }
    done_cv_.notify_all();
    for (auto& callback : callbacks) callback();
}

void SyncDb::run_shared_write(detail::PendingWrite& write) noexcept {
    if (on_db_thread()) {
        // Its own queue waits behind this call: commit here, alone.
        commit_batch({&write});
        write.done = true;
        return;
    }
    {
        std::unique_lock lock(queue_mu_);
        if (queue_.empty() && active_ == 0 && !stopping_) {
            // Nothing runs or waits: handing the write to the thread would
            // only add two wake-ups. Writers arriving meanwhile queue, and
            // the thread commits them together once this one is done.
            ++active_;
            lock.unlock();
            commit_batch({&write});
            lock.lock();
            --active_;
            write.done = true;
            return;
        }
    }
    push(Item{&write, nullptr});
    std::unique_lock lock(queue_mu_);
    done_cv_.wait(lock, [&] { return write.done; });
}

void SyncDb::post_shared_write(detail::PendingWrite& write) noexcept {
    if (on_db_thread()) {
        commit_batch({&write});
        finish_batch({&write});
        return;
    }
    push(Item{&write, nullptr});
}

bool SyncDb::try_shared_write_now(detail::PendingWrite& write) noexcept {
    if (on_db_thread()) return false;
    {
        std::lock_guard lock(queue_mu_);
        if (!queue_.empty() || active_ != 0 || stopping_) return false;
        // Writers arriving meanwhile queue behind this one, as with
        // run_shared_write's own commit.
        ++active_;
    }
    bool ran = false;
    try {
        if (auto guard = slot_.try_lock()) {
            ran = true;
            if (!(*guard)->has_value() || !(**guard)->conn.is_open()) detail::refuse(*guard, kSyncDbUnavailableClosed);
            open_reader(***guard);
            auto commit = [&](Connection& conn) {
                defer_checkpoints(conn);
                commit_on(conn, {&write});
            };
            detail::run_on_connection(*this, *guard, (**guard)->conn, commit);
        }
    } catch (...) {
        // A poisoned slot, no database, or a failed BEGIN or COMMIT.
        ran = true;
        if (!write.committed && !write.failure) write.failure = std::current_exception();
    }
    {
        std::lock_guard lock(queue_mu_);
        --active_;
    }
    if (ran) write.done = true;
    return ran;
}

void SyncDb::drain_queue() noexcept {
    if (on_db_thread()) return;
    {
        // Nothing was ever queued, or nothing can be queued any more.
        std::lock_guard lock(queue_mu_);
        if (!thread_.joinable() || stopping_) return;
    }
    std::mutex mu;
    std::condition_variable cv;
    bool reached = false;
    post([&] {
        std::lock_guard lock(mu);
        reached = true;
        cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return reached; });
}

void SyncDb::open_reader(const SyncDbState& state) noexcept {
    if (reader_settled_.load(std::memory_order_acquire)) return;
    // A locked (encrypted) database has no reader until it is unlocked.
    if (!state.conn.is_open()) return;
    std::lock_guard lock(reader_mu_);
    if (reader_.is_open() || reader_failed_) return;
    struct Settle {
        std::atomic<bool>& settled;
        ~Settle() { settled.store(true, std::memory_order_release); }
    } settle{reader_settled_};
    // Only a file the slot's connection has open now: never a new file, and
    // nothing for an in-memory database.
    std::filesystem::path file = state.conn.file_path();
    if (file.empty()) {
        reader_failed_ = true;
        return;
    }
    try {
        std::optional<SecretBytes> literal;
        {
            auto key = key_.lock();
            if (key->has_value()) literal = db_key_literal((*key)->view());
        }
        std::optional<std::string_view> key_text;
        if (literal) key_text = std::string_view(reinterpret_cast<const char*>(literal->data()), literal->size());
        Connection conn = open_sync_connection(file, key_text);
        conn.set_pragma("query_only", "ON");
        reader_ = std::move(conn);
    } catch (const Error& e) {
        // Reads then wait for the slot, as without a reader.
        reader_failed_ = true;
        log::warn("zolvet::sync", "sync: no second connection for reads: {}", e.text());
    }
}

void SyncDb::drop_reader() noexcept {
    std::lock_guard lock(reader_mu_);
    reader_.close();
    reader_failed_ = false;
    reader_settled_.store(false, std::memory_order_release);
}

std::size_t SyncDb::queued_writes_for_test() {
    std::lock_guard lock(queue_mu_);
    std::size_t n = 0;
    for (const auto& item : queue_) n += item.write ? 1 : 0;
    return n;
}

void SyncDb::commit_batch(const std::vector<detail::PendingWrite*>& batch) noexcept {
    try {
        with_sync_conn(*this, [&](Connection& conn) { commit_on(conn, batch); });
    } catch (...) {
        for (auto* w : batch) {
            if (!w->committed && !w->failure) w->failure = std::current_exception();
        }
    }
}

void SyncDb::commit_on(Connection& conn, const std::vector<detail::PendingWrite*>& batch) {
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
}

namespace {

// The slot's location when it is free; while another holds it, the one
// noted when it last changed (a holder that changes it notes the change
// before it lets go). Throws "sync db lock poisoned".
std::optional<SyncLocation> open_location(SyncDb& db) {
    if (std::optional<SyncDb::Slot::Guard> guard = db.slot().try_lock()) {
        if (!(*guard)->has_value()) return std::nullopt;
        return SyncLocation{(**guard)->target, (**guard)->db_path};
    }
    return db.last_location();
}

}  // namespace

std::optional<SyncTarget> current_sync_target(SyncDb& db) {
    std::optional<SyncLocation> location = open_location(db);
    if (!location) return std::nullopt;
    return std::move(location->target);
}

std::string open_sync_target_text(SyncDb& db) {
    std::optional<SyncTarget> target = current_sync_target(db);
    if (!target) throw Error(std::string(kSyncDbUnavailableClosed));
    return target_text(*target);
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
    std::optional<SyncLocation> location = open_location(db);
    if (!location) throw Error(std::string(kSyncDbUnavailable));
    return std::move(*location);
}

SyncDb& sync_db_of(lib::App& app) {
    auto db = app.state<SyncDb>();
    if (!db) throw Error(std::string(kSyncDbNotManaged));
    return *db;
}

void close_sync_db_at_exit(lib::App& app) noexcept {
    if (auto db = app.state<SyncDb>()) db->close_at_exit(kExitGrace);
}

}  // namespace zolvet::sync
