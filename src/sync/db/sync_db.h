// SyncDb: the process-wide handle of the open account database, registered
// once at start-up (init_sync_at_boot) and never replaced. Every subsystem
// reaches the account database through with_sync_conn or
// with_sync_conn_for_target; account switches swap the file underneath the
// same object under its lock.
//
// Two locks: the database slot (path, target account, connection) and the
// key slot (the 32-byte key of an unlocked encrypted database). Whoever
// needs both takes the database slot first. Both are blocking mutexes, not
// re-entrant: work run through an accessor must not call back into SyncDb.
//
// The database has a thread of its own that runs queued work one item at a
// time: the shared commits of with_sync_write, and whatever the runtime's
// callers queue there instead of taking the blocking pool and then the lock
// (see sync/db/on_db_thread.h). It takes the database slot like any other
// holder, so every lock keeps its meaning; a switch or an encryption rewrite
// first lets the queued work run (drain_queue), then takes the slot.
//
// Once the exit has begun (close_sync_db_at_exit), nobody holds or waits for
// the database slot more than a grace longer: a holder past it is
// interrupted (its statements fail, its transaction rolls back whole) and a
// caller waiting past it is refused, both with "sync db closed: the program
// is closing". Short work still runs and lands; a long holder never keeps
// the program or its callers waiting.
//
// Errors are thrown as zolvet::Error with the exact texts below; the work's
// own zolvet::Error passes through unchanged and leaves the lock usable. Any
// other exception escaping the work poisons the slot for the rest of the
// process ("sync db lock poisoned").
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/poison.h"
#include "core/secret_bytes.h"
#include "sync/db/scope_generation.h"
#include "sync/db/sqlite.h"

namespace zolvet::lib {
class App;
}

namespace zolvet::sync {

inline constexpr std::string_view kSyncDbLockPoisoned = "sync db lock poisoned";
inline constexpr std::string_view kKeyLockPoisoned = "key lock poisoned";
inline constexpr std::string_view kSyncDbUnavailable = "sync db unavailable";
inline constexpr std::string_view kSyncDbUnavailableClosed = "sync db unavailable (failed to open or locked)";
inline constexpr std::string_view kSyncDbNotManaged = "sync db unavailable (not managed)";
inline constexpr std::string_view kSyncDbClosing = "sync db closed: the program is closing";
inline constexpr std::string_view kSyncDbTargetChanged =
    "sync db target changed mid-operation (account switch raced a legacy-workspace migration) — aborting rather "
    "than risk writing into the wrong account's database";
// The account text that stands for the signed-out data.
inline constexpr std::string_view kLocalTarget = "_local";

// The account a database belongs to: an account id, or nullopt for the
// signed-out data (folder "_local").
using SyncTarget = std::optional<std::string>;

// "_local" for the signed-out data, else the account id.
std::string target_text(const SyncTarget& target);
// The reverse: exactly "_local" is the signed-out data, any other text (the
// empty text included) an account id.
SyncTarget target_from_text(std::string_view text);

struct SyncDbState {
    std::filesystem::path db_path;
    SyncTarget target;
    Connection conn;  // closed while locked, after a failed open or close_sync_db
};

struct SyncLocation {
    SyncTarget target;
    std::filesystem::path db_path;
};

namespace detail {
// One caller's write waiting for a shared commit (see with_sync_write).
struct PendingWrite {
    std::function<void(Connection&)> work;
    std::exception_ptr failure{};  // set when the write or its commit failed
    bool committed = false;      // set once the COMMIT holding it succeeded
    bool done = false;           // guarded by the SyncDb's queue mutex
    // For a caller that does not wait: called once, on the database thread,
    // after the commit that held the write ended. Whoever owns the write may
    // free it from here on.
    std::function<void()> on_done{};
};

// One item of the database thread's queue: a shared write, or any job.
struct DbJob {
    virtual ~DbJob() = default;
    virtual void run() noexcept = 0;
};
template <class F>
struct DbJobOf final : DbJob {
    explicit DbJobOf(F f) : work(std::move(f)) {}
    void run() noexcept override { work(); }
    F work;
};
}  // namespace detail

class SyncDb {
public:
    // nullopt: no database configured. A timed mutex, so a caller waiting
    // for it hears of the exit.
    using Slot = Poisonable<std::optional<SyncDbState>, std::timed_mutex>;
    using KeySlot = Poisonable<std::optional<SecretBytes>>;

    SyncDb();  // no database configured
    explicit SyncDb(SyncDbState state);
    SyncDb(const SyncDb&) = delete;
    SyncDb& operator=(const SyncDb&) = delete;
    ~SyncDb();  // runs what is queued, then ends the database thread

    // Direct access for the operations that change the slot (switch, close,
    // unlock, lock, encryption). lock() throws "sync db lock poisoned" /
    // "key lock poisoned". A guard released by an exception poisons its slot.
    Slot& slot() { return slot_; }
    KeySlot& key_slot() { return key_; }

    // Overwrites a stored key with zeros and empties the key slot; a
    // poisoned key slot is left as it is. Takes the key slot only, so it may
    // run with or without the database slot held (that order is allowed).
    void wipe_key() noexcept;

    // The target and path the slot held when they last changed, for the
    // callers that only ask which database is open: while a long holder (a
    // hand-off merge) has the slot they answer from here instead of waiting
    // behind it. Whoever changes them in the slot calls note_location with
    // the slot held.
    std::optional<SyncLocation> last_location() const;
    void note_location(const std::optional<SyncDbState>& state);

    // The database slot, counting the callers that wait for it. Once the
    // exit has begun, a caller that has waited past the grace throws "sync
    // db closed: the program is closing" instead.
    Slot::Guard lock_counted();
    // The slot for the holders that change it (a switch, a lock, the
    // encryption): counted like lock_counted, so that a list written in
    // slices lets them in at its next slice, but never refused at exit.
    Slot::Guard lock_slot();

    // The exit step: from now on a hold or a wait of the slot lasts at most
    // `grace` longer (see the header comment). Returns at once; a second
    // call does not move the exit's start.
    void close_at_exit(std::chrono::milliseconds grace) noexcept;
    // Called by every holder, once it has the slot, on the connection it was
    // given: starts the hold's clock and arms the interruption.
    void watch_for_exit(Connection& conn) noexcept;
    // Whether the exit interrupted the hold now running (or the last one).
    bool hold_was_cut() const noexcept { return hold_cut_.load(std::memory_order_acquire); }

    // For a long job that takes the database in several short holds: call
    // between two holds, so callers that wait get their turn (the mutex is
    // not fair, and an immediate re-lock would usually win again). Returns
    // when nobody waits, or after `limit`.
    void let_waiters_in(std::chrono::milliseconds limit = std::chrono::milliseconds(250)) const;

    // Queues `write` for the next shared commit and blocks until the commit
    // holding it ended (see with_sync_write). Never throws: the outcome is
    // in write.failure / write.committed. On the database thread itself, or
    // when nothing else runs or waits, the write commits at once on the
    // calling thread.
    void run_shared_write(detail::PendingWrite& write) noexcept;
    // The same without waiting: write.on_done (which must be set) is called
    // on the database thread once the commit holding it ended.
    void post_shared_write(detail::PendingWrite& write) noexcept;
    // For a caller that must not block (a coroutine on an I/O thread): when
    // nothing runs or waits on the database thread and the slot is free,
    // commits `write` alone, here, and answers true (the outcome is in
    // write.failure / write.committed). Otherwise it does nothing and
    // answers false: queue the write instead. A write alone gains nothing
    // from two trips to the database thread and back.
    bool try_shared_write_now(detail::PendingWrite& write) noexcept;
    // Queues `work` (move-only callables are fine; it must not throw) for
    // the database thread, started on first use. Items run in the order
    // they were queued; writes queued one after another share a commit.
    template <class F>
    void post(F&& work) {
        push(Item{nullptr, std::make_unique<detail::DbJobOf<std::decay_t<F>>>(std::forward<F>(work))});
    }
    // Returns once everything queued before the call has run. On the
    // database thread it returns at once (its own queue waits for it).
    void drain_queue() noexcept;
    bool on_db_thread() const noexcept;

    // The second connection for reads beside a long write (with_sync_read).
    // open_reader runs with the database slot held and opens it once for
    // the slot's open file (nothing while that is closed); drop_reader
    // closes it, and whoever changes or closes the slot's connection calls
    // it first, with the slot held. Whoever opens the slot's connection
    // calls open_reader right after, and every holder of the slot calls it
    // too (a flag check once it is open), so reads never depend on a read
    // having come first.
    void open_reader(const SyncDbState& state) noexcept;
    void drop_reader() noexcept;
    std::unique_lock<std::mutex> lock_reader() { return std::unique_lock(reader_mu_); }
    // The reader, while lock_reader() is held; nullptr when it is closed.
    Connection* reader() noexcept { return reader_.is_open() ? &reader_ : nullptr; }
    // Writes queued and not yet taken into a commit, for tests.
    std::size_t queued_writes_for_test();
    // Callers inside lock_counted() now, for tests.
    int waiting_callers_for_test() const { return waiting_.load(std::memory_order_relaxed); }

private:
    struct Item {
        detail::PendingWrite* write;    // a shared write, or
        std::unique_ptr<detail::DbJob> job;  // any other work
    };

    void push(Item item) noexcept;
    void serve() noexcept;
    // One lock of the slot, one transaction for the whole batch, one
    // savepoint per write.
    void commit_batch(const std::vector<detail::PendingWrite*>& batch) noexcept;
    // The same for the writes at the head of the queue, taken once the slot is held.
    void commit_front_writes() noexcept;
    // After a commit on the connection `conn` has grown the write-ahead log
    // past SQLite's own threshold, its checkpoint runs as the thread's next
    // item, after the writers were answered, instead of inside the commit.
    void defer_checkpoints(Connection& conn) noexcept;
    static int on_wal_commit(void* self, sqlite3* handle, const char* schema, int pages);
    // The batch's transaction on the held connection; throws when the BEGIN
    // or the COMMIT fails.
    void commit_on(Connection& conn, const std::vector<detail::PendingWrite*>& batch);
    // Marks the batch done: waiting callers return, and the others hear it
    // through their on_done.
    void finish_batch(const std::vector<detail::PendingWrite*>& batch) noexcept;
    static int on_progress(void* self);
    // Whether something that began at `since` (steady clock, ns) has run past
    // the exit's grace.
    bool past_grace(std::int64_t since) const noexcept;

    Slot slot_;
    KeySlot key_;
    std::atomic<int> waiting_{0};  // callers inside lock_counted()
    // The exit's start (steady clock, ns; 0 before it) and grace (ns).
    std::atomic<std::int64_t> exit_started_{0};
    std::atomic<std::int64_t> exit_grace_{0};
    std::atomic<std::int64_t> hold_started_{0};  // the slot's current holder's start
    std::atomic<bool> hold_cut_{false};          // on_progress interrupted that holder
    mutable std::mutex location_mu_;  // taken after the slot, never before
    std::optional<SyncLocation> location_;  // nullopt: no database configured

    // The database thread and its queue.
    std::mutex queue_mu_;  // guards everything below
    std::condition_variable work_cv_;  // the thread waits here for items
    std::condition_variable done_cv_;  // callers wait here for their writes
    std::deque<Item> queue_;
    std::thread thread_;
    std::atomic<std::thread::id> thread_id_{};
    std::size_t active_ = 0;  // items running now: the thread's, or a caller's own write
    bool stopping_ = false;

    std::atomic<bool> checkpoint_queued_{false};

    std::mutex reader_mu_;  // taken after the slot, never before
    Connection reader_;
    bool reader_failed_ = false;  // its open failed for the current file: not tried again
    std::atomic<bool> reader_settled_{false};  // open, or its open failed: open_reader has nothing to do
};

namespace detail {
// Releases the slot, then throws `text`: a refusal is not a failure of the
// holder, so it must not poison the slot on its way out.
template <class Guard>
[[noreturn]] void refuse(Guard& guard, std::string_view text) {
    { auto released = std::move(guard); }
    throw Error(std::string(text));
}

// Runs thunk() while `guard` holds its slot. An Error from thunk is an
// ordinary failure: the guard is released first, then the Error passes on
// and the slot stays usable. Any other exception unwinds through the guard
// and poisons the slot for good.
template <class Guard, class F>
auto run_guarded(Guard& guard, F&& thunk) -> std::invoke_result_t<F&> {
    std::exception_ptr failure;
    try {
        return thunk();
    } catch (const Error&) {
        failure = std::current_exception();
    }
    { auto released = std::move(guard); }
    std::rethrow_exception(failure);
}

// Rolls back, when it goes, a transaction left open on the connection.
struct CloseOpenTransaction {
    Connection& c;
    ~CloseOpenTransaction() { c.rollback_open_transaction(); }
};

// fn(conn) under the slot. A transaction that fn leaves open is rolled back
// before the lock is released, so no later holder (or another account's
// switch) ever inherits half of someone else's work. Work the exit
// interrupted fails with the closing text, whatever its statement said.
template <class F>
auto run_on_connection(SyncDb& db, SyncDb::Slot::Guard& guard, Connection& conn, F& fn)
    -> std::invoke_result_t<F&, Connection&> {
    using R = std::invoke_result_t<F&, Connection&>;
    db.watch_for_exit(conn);
    try {
        return run_guarded(guard, [&]() -> R {
            CloseOpenTransaction cleanup{conn};
            return fn(conn);
        });
    } catch (const Error&) {
        if (db.hold_was_cut()) throw Error(std::string(kSyncDbClosing));
        throw;
    }
}
}  // namespace detail

// Runs fn(Connection&) on the open connection while holding the database
// slot, and answers what fn answers. Fails, without running fn, with
// "sync db lock poisoned" or "sync db unavailable (failed to open or locked)"
// (no database configured, or the connection closed). Opens no transaction:
// use Transaction inside fn for atomic work.
template <class F>
auto with_sync_conn(SyncDb& db, F&& fn) -> std::invoke_result_t<F&, Connection&> {
    auto guard = db.lock_counted();
    if (!guard->has_value() || !(*guard)->conn.is_open()) detail::refuse(guard, kSyncDbUnavailableClosed);
    db.open_reader(**guard);
    return detail::run_on_connection(db, guard, (*guard)->conn, fn);
}

// Like with_sync_conn, but only while the slot still belongs to `expected`
// ("_local" for the signed-out data, else the account id, compared byte for
// byte). Checks in order: poisoned lock, "sync db unavailable" (no database
// configured), the target-changed text, then "sync db unavailable (failed to
// open or locked)".
template <class F>
auto with_sync_conn_for_target(SyncDb& db, std::string_view expected, F&& fn) -> std::invoke_result_t<F&, Connection&> {
    SyncTarget want = target_from_text(expected);
    auto guard = db.lock_counted();
    if (!guard->has_value()) detail::refuse(guard, kSyncDbUnavailable);
    if ((*guard)->target != want) detail::refuse(guard, kSyncDbTargetChanged);
    if (!(*guard)->conn.is_open()) detail::refuse(guard, kSyncDbUnavailableClosed);
    db.open_reader(**guard);
    return detail::run_on_connection(db, guard, (*guard)->conn, fn);
}

// A small write that may share its commit with other writers: fn(conn) runs
// on the open connection inside a transaction that also holds the writes of
// other callers arriving meanwhile (group commit), each in a savepoint of its
// own. The caller is answered only after the COMMIT holding its write
// succeeded; when fn throws, only its own savepoint is rolled back and only
// this caller gets the exception; when the COMMIT fails, every write of the
// batch fails with its error. fn must not open or end a transaction (it may
// use savepoints) and, like any accessor work, must not call back into
// SyncDb. Fails like with_sync_conn when no database is open.
template <class F>
auto with_sync_write(SyncDb& db, F&& fn) -> std::invoke_result_t<F&, Connection&> {
    using R = std::invoke_result_t<F&, Connection&>;
    if constexpr (std::is_void_v<R>) {
        detail::PendingWrite write{[&](Connection& conn) { fn(conn); }, {}, false, false};
        db.run_shared_write(write);
        if (write.failure) std::rethrow_exception(write.failure);
    } else {
        std::optional<R> out;
        detail::PendingWrite write{[&](Connection& conn) { out.emplace(fn(conn)); }, {}, false, false};
        db.run_shared_write(write);
        if (write.failure) std::rethrow_exception(write.failure);
        return std::move(*out);
    }
}

// Work over a list whose length outside input decides (a pulled page, a
// broadcast) holds the database for one slice of it at a time: a save or a
// read queued meanwhile waits for a slice, never for the whole list.
inline constexpr std::size_t kSliceItems = 2000;

// Runs item(conn, i) for each i in [begin, end) in one transaction, each
// item in a savepoint of its own, on a connection the caller holds outside
// a transaction. An item that throws has only its own savepoint rolled
// back: the items before it are committed, then its exception passes on
// (unless SQLite itself rolled the transaction back, as on a full disk).
// tail(conn), when given, runs after the last item inside the same
// transaction (a list's cursor, stored with its last slice).
template <class F, class Tail = void (*)(Connection&)>
void run_slice(Connection& conn, std::size_t begin, std::size_t end, F& item, Tail tail = nullptr) {
    Transaction tx(conn, TxMode::Immediate);
    for (std::size_t i = begin; i < end; ++i) {
        conn.prepare("SAVEPOINT slice_item").run();
        try {
            item(conn, i);
        } catch (...) {
            std::exception_ptr failure = std::current_exception();
            if (conn.in_transaction()) {
                conn.prepare("ROLLBACK TO slice_item").run();
                conn.prepare("RELEASE slice_item").run();
                tx.commit();
            }
            std::rethrow_exception(failure);
        }
        conn.prepare("RELEASE slice_item").run();
    }
    if constexpr (std::is_pointer_v<Tail>) {
        if (tail) tail(conn);
    } else {
        tail(conn);
    }
    tx.commit();
}

// How a list written in slices up to a cursor ended.
enum class ListEnd {
    Whole,    // every slice ran, the cursor was stored with the last
    Stopped,  // the scope's rows or sync state were removed meanwhile: no cursor was stored
};

namespace detail {
// One hold of a list that ends with its cursor: nothing when the scope
// changed since `mark` (answers false), else the slice, and with the last
// slice its cursor (finish) in the same transaction.
template <class F, class Finish>
bool run_slice_to_cursor(Connection& conn, const ScopeMark& mark, std::size_t begin, std::size_t end, bool last,
                         F& item, Finish& finish) {
    if (!mark.unchanged()) return false;
    if (last) {
        run_slice(conn, begin, end, item, [&finish](Connection& c) { finish(c); });
    } else {
        run_slice(conn, begin, end, item);
    }
    return true;
}

// The holds a list of `count` items takes: at least one, so the cursor of
// an empty list is stored (or refused) like any other.
inline std::size_t slice_holds(std::size_t count) { return std::max<std::size_t>(1, (count + kSliceItems - 1) / kSliceItems); }
}  // namespace detail

// slice(conn, begin, end) for the items below `count`, kSliceItems per hold
// of the database slot, letting waiting holders in between. Every hold goes
// to the database of `expected` (as in with_sync_conn_for_target): an
// account switch between two holds fails the rest of the list instead of
// writing it into the other account's database. For callers on the
// blocking pool.
template <class F>
void with_sync_conn_holds(SyncDb& db, std::string_view expected, std::size_t count, F&& slice) {
    for (std::size_t begin = 0; begin < count; begin += kSliceItems) {
        const std::size_t end = std::min(count, begin + kSliceItems);
        if (begin > 0) db.let_waiters_in();
        with_sync_conn_for_target(db, expected, [&](Connection& conn) { slice(conn, begin, end); });
    }
}

// A list whose end stores the scope's cursor (a broadcast): like
// with_sync_conn_slices, but every hold first checks `mark`, taken in the
// hold that read the cursor the list starts from, and finish(conn) stores
// the cursor inside the last slice's transaction. When a writer removed
// the scope's rows or sync state between two holds, the rest of the list
// is not written and no cursor is stored (ListEnd::Stopped): a cursor past
// rows the database does not hold would never fetch them again.
template <class F, class Finish>
ListEnd with_sync_conn_slices_to_cursor(SyncDb& db, std::string_view expected, const ScopeMark& mark,
                                        std::size_t count, F&& item, Finish&& finish) {
    const std::size_t holds = detail::slice_holds(count);
    for (std::size_t h = 0; h < holds; ++h) {
        const std::size_t begin = h * kSliceItems;
        const std::size_t end = std::min(count, begin + kSliceItems);
        if (h > 0) db.let_waiters_in();
        bool ran = with_sync_conn_for_target(db, expected, [&](Connection& conn) {
            return detail::run_slice_to_cursor(conn, mark, begin, end, h + 1 == holds, item, finish);
        });
        if (!ran) return ListEnd::Stopped;
    }
    return ListEnd::Whole;
}

// item(conn, i) for each i below `count`, a slice (run_slice) per hold
// (with_sync_conn_holds). A coroutine uses on_local_db_slices, which also
// lets the database thread serve its queue between slices.
template <class F>
void with_sync_conn_slices(SyncDb& db, std::string_view expected, std::size_t count, F&& item) {
    with_sync_conn_holds(db, expected, count,
                         [&](Connection& conn, std::size_t begin, std::size_t end) { run_slice(conn, begin, end, item); });
}

// For work that only reads and may come while a long write holds the
// database (a re-key's transaction): fn(conn) runs like with_sync_conn when
// the slot is free; while another holder has it, fn runs at once on a
// second, query-only connection of the same file, which sees what was
// committed last (WAL), instead of waiting. Without that connection (not
// opened yet, or it could not be) it waits for the slot like
// with_sync_conn, and fails like it.
template <class F>
auto with_sync_read(SyncDb& db, F&& fn) -> std::invoke_result_t<F&, Connection&> {
    if (auto guard = db.slot().try_lock()) {
        if (!(*guard)->has_value() || !(**guard)->conn.is_open()) detail::refuse(*guard, kSyncDbUnavailableClosed);
        db.open_reader(***guard);
        return detail::run_on_connection(db, *guard, (**guard)->conn, fn);
    }
    {
        auto reader = db.lock_reader();
        if (Connection* conn = db.reader()) {
            detail::CloseOpenTransaction cleanup{*conn};
            return fn(*conn);
        }
    }
    return with_sync_conn(db, std::forward<F>(fn));
}

// Runs fn(std::optional<SyncDbState>&) with the database slot held, for the
// operations that change the slot (unlock, lock, encryption). Same failure
// rules as with_sync_conn: "sync db lock poisoned", the closing text for a
// wait past the exit's grace; an Error from fn passes through and leaves the
// slot usable; anything else poisons it.
template <class F>
auto with_sync_slot(SyncDb& db, F&& fn) -> std::invoke_result_t<F&, std::optional<SyncDbState>&> {
    auto guard = db.lock_counted();
    return detail::run_guarded(guard, [&]() -> decltype(auto) { return fn(*guard); });
}

// Runs fn(std::optional<SecretBytes>&) with the key slot held ("key lock
// poisoned"). Take it after the database slot, never before.
template <class F>
auto with_sync_key(SyncDb& db, F&& fn) -> std::invoke_result_t<F&, std::optional<SecretBytes>&> {
    auto guard = db.key_slot().lock();
    return detail::run_guarded(guard, [&]() -> decltype(auto) { return fn(*guard); });
}

// nullopt: no database configured; otherwise the configured database's
// target (nullopt inside for the signed-out data). Ignores whether the
// connection is open. Never waits for a holder of the slot: while one holds
// it, the answer is the target as it stood when it last changed. Throws
// "sync db lock poisoned".
std::optional<SyncTarget> current_sync_target(SyncDb& db);
// current_sync_target as the text with_sync_conn_for_target expects ("_local"
// when signed out); throws "sync db unavailable (failed to open or locked)"
// when no database is open.
std::string open_sync_target_text(SyncDb& db);
// The account id when the configured database belongs to a named account;
// nullopt for no database, the signed-out data, and a poisoned lock.
std::optional<std::string> current_sync_account(SyncDb& db) noexcept;
// Target and path together, without waiting like current_sync_target.
// Throws "sync db lock poisoned" or "sync db unavailable" (no database
// configured).
SyncLocation current_sync_location(SyncDb& db);
// The same answer under the name some callers use.
inline SyncLocation with_sync_db_scope_check(SyncDb& db) { return current_sync_location(db); }

// ---- through the application's managed states --------------------------------

// The registered SyncDb; throws "sync db unavailable (not managed)" before
// start-up registered it.
SyncDb& sync_db_of(lib::App& app);

// The account database's exit step (SyncDb::close_at_exit), before the exit
// steps that may wait for work on it. Nothing without a registered SyncDb.
void close_sync_db_at_exit(lib::App& app) noexcept;

template <class F>
auto with_sync_conn(lib::App& app, F&& fn) -> std::invoke_result_t<F&, Connection&> {
    return with_sync_conn(sync_db_of(app), std::forward<F>(fn));
}

template <class F>
auto with_sync_write(lib::App& app, F&& fn) -> std::invoke_result_t<F&, Connection&> {
    return with_sync_write(sync_db_of(app), std::forward<F>(fn));
}

template <class F>
auto with_sync_conn_for_target(lib::App& app, std::string_view expected, F&& fn)
    -> std::invoke_result_t<F&, Connection&> {
    return with_sync_conn_for_target(sync_db_of(app), expected, std::forward<F>(fn));
}

}  // namespace zolvet::sync
