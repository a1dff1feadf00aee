// A connection pool for the database clients (SQLite, MySQL and Postgres):
// at most `max_connections` open, none kept open for its own sake, first
// come first served among waiters, idle and lifetime expiry, a check before
// reuse. acquire() blocks (opening, pinging, waiting), so its callers run on
// a pool of threads; async_acquire() waits as a coroutine, holding no
// thread, and opens or checks a connection on the database workers. Both
// kinds of waiters share one line. The check of an idle connection is
// bounded by the acquisition's deadline and the check limit: one that went
// quiet is cut off and closed, and another is taken. Thread-safe; shared
// through std::shared_ptr, so every copy of a handle reaches the same pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "db/common/bounded_check.h"
#include "db/common/database_workers.h"

namespace zolvet::db_common {

using PoolClock = std::chrono::steady_clock;

struct PoolSettings {
    std::size_t max_connections = 5;
    std::chrono::milliseconds acquire_timeout{10'000};
    // nullopt: never expires (a private in-memory database must keep its one connection).
    std::optional<std::chrono::milliseconds> idle_timeout = std::chrono::seconds(600);
    std::optional<std::chrono::milliseconds> max_lifetime = std::chrono::seconds(1800);
    // The longest check of an idle connection before reuse (less when the
    // acquisition's deadline comes sooner).
    std::chrono::milliseconds check_limit = kCheckLimit;
    // The database workers' lane this pool's blocking calls run in (one per key).
    std::string lane;
    // The clock expiry is measured by; tests move it.
    std::function<PoolClock::time_point()> now = [] { return PoolClock::now(); };
};

inline constexpr std::string_view kPoolClosed = "attempted to acquire a connection on a closed pool";
inline constexpr std::string_view kPoolTimedOut = "pool timed out while waiting for an open connection";

// `Conn` is the engine's connection type. `open` makes a new one by the
// acquisition's deadline (the acquire time-out also bounds connecting; a
// network client sets its connect time-out from it) and throws Error on
// failure; `ping` checks an idle one before it is handed out again (throws
// or answers false when it is dead). `cut` (optional) is called from
// another thread while a ping blocks past its limit: it makes the ping
// return (shuts the connection's socket down). `reset` (optional) runs when
// a connection comes back, on the thread that gives it back: it ends what
// the last user left open (a transaction) and answers false when the
// connection must be closed instead of reused.
template <class Conn>
struct PoolConnector {
    std::function<std::unique_ptr<Conn>(PoolClock::time_point deadline)> open;
    std::function<bool(Conn&)> ping;
    std::function<void(Conn&)> cut;
    std::function<bool(Conn&)> reset;
};

template <class Conn>
class Pool : public std::enable_shared_from_this<Pool<Conn>> {
    struct Slot {
        std::unique_ptr<Conn> conn;
        PoolClock::time_point created;
        PoolClock::time_point idle_since;
    };

public:
    // One connection taken from the pool; handing it back (destruction)
    // returns it as idle, or closes it when the pool is closed or it is too old.
    class Lease {
    public:
        Lease() = default;
        Lease(std::shared_ptr<Pool> pool, Slot slot) : pool_(std::move(pool)), slot_(std::move(slot)) {}
        Lease(Lease&&) noexcept = default;
        Lease& operator=(Lease&& other) noexcept {
            if (this != &other) {
                release();
                pool_ = std::move(other.pool_);
                slot_ = std::move(other.slot_);
            }
            return *this;
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { release(); }

        Conn& operator*() const { return *slot_.conn; }
        Conn* operator->() const { return slot_.conn.get(); }
        explicit operator bool() const { return pool_ != nullptr; }

        // Closes the connection instead of returning it (it is broken).
        void discard() {
            if (!pool_) return;
            slot_.conn.reset();
            pool_->forget();
            pool_.reset();
        }

    private:
        void release() {
            if (!pool_) return;
            if (slot_.conn && pool_->connector_.reset) {
                bool reusable = false;
                try {
                    reusable = pool_->connector_.reset(*slot_.conn);
                } catch (const std::exception&) {
                    reusable = false;
                }
                if (!reusable) slot_.conn.reset();
            }
            pool_->give_back(std::move(slot_));
            pool_.reset();
        }
        std::shared_ptr<Pool> pool_;
        Slot slot_;
    };

    static std::shared_ptr<Pool> create(PoolSettings settings, PoolConnector<Conn> connector) {
        return std::shared_ptr<Pool>(new Pool(std::move(settings), std::move(connector)));
    }

    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Waits, behind every earlier caller, for an idle connection (checked
    // first) or room to open one, at most the acquire time-out. Throws
    // Error(kPoolClosed), Error(kPoolTimedOut) or the open failure.
    Lease acquire() {
        std::unique_lock<std::mutex> lock(mu_);
        if (closed_) throw Error(std::string(kPoolClosed));
        const auto deadline = PoolClock::now() + settings_.acquire_timeout;
        const std::uint64_t ticket = next_ticket_++;
        waiters_.push_back(ticket);
        auto leave_queue = [&] {
            std::erase(waiters_, ticket);
            notify_changed();
        };
        for (;;) {
            if (closed_) {
                leave_queue();
                throw Error(std::string(kPoolClosed));
            }
            if (waiters_.front() == ticket) {
                if (!idle_.empty()) {
                    Slot slot = std::move(idle_.back());
                    idle_.pop_back();
                    if (expired(slot)) {
                        --open_;
                        lock.unlock();
                        slot.conn.reset();
                        lock.lock();
                        continue;
                    }
                    // Still first in line while the check runs, so nobody overtakes.
                    lock.unlock();
                    auto checked = std::make_shared<Slot>(std::move(slot));
                    const bool alive = check_within_blocking(check_limit(deadline), check_job(checked)).outcome ==
                                       CheckOutcome::Alive;
                    if (alive) slot = std::move(*checked);
                    lock.lock();
                    if (!alive) {
                        --open_;
                        notify_changed();
                        if (PoolClock::now() >= deadline) {
                            leave_queue();
                            throw Error(std::string(kPoolTimedOut));
                        }
                        continue;
                    }
                    if (closed_) {
                        --open_;
                        leave_queue();
                        lock.unlock();
                        slot.conn.reset();
                        throw Error(std::string(kPoolClosed));
                    }
                    leave_queue();
                    return Lease(this->shared_from_this(), std::move(slot));
                }
                if (open_ < settings_.max_connections) {
                    ++open_;
                    leave_queue();
                    lock.unlock();
                    try {
                        Slot slot{connector_.open(deadline), settings_.now(), {}};
                        return Lease(this->shared_from_this(), std::move(slot));
                    } catch (...) {
                        forget();
                        throw;
                    }
                }
            }
            if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && PoolClock::now() >= deadline) {
                leave_queue();
                throw Error(std::string(kPoolTimedOut));
            }
        }
    }

    // acquire() for a coroutine: the same line, the same deadline and
    // failures, but the wait suspends the coroutine instead of a thread.
    boost::asio::awaitable<Lease> async_acquire() {
        namespace asio = boost::asio;
        auto executor = co_await asio::this_coro::executor;
        auto wake = std::make_shared<WakeChannel>(executor, 1);
        const auto deadline = PoolClock::now() + settings_.acquire_timeout;
        std::uint64_t ticket = 0;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (closed_) throw Error(std::string(kPoolClosed));
            ticket = next_ticket_++;
            waiters_.push_back(ticket);
            async_waiters_.emplace(ticket, wake);
        }
        auto timer = std::make_shared<asio::steady_timer>(executor, deadline);
        timer->async_wait([wake](boost::system::error_code ec) {
            if (!ec) wake->try_send(boost::system::error_code{});
        });
        // Leaves the line (once) and stops the timer, whatever ends the wait.
        struct Turn {
            Pool& pool;
            std::uint64_t ticket;
            std::shared_ptr<asio::steady_timer> timer;
            bool in_line = true;
            void leave() {
                if (!in_line) return;
                in_line = false;
                timer->cancel();
                std::lock_guard<std::mutex> lock(pool.mu_);
                std::erase(pool.waiters_, ticket);
                pool.async_waiters_.erase(ticket);
                pool.notify_changed();
            }
            ~Turn() { leave(); }
        } turn{*this, ticket, timer};

        for (;;) {
            enum class Next { Wait, Check, Open } next = Next::Wait;
            std::shared_ptr<Slot> slot;
            {
                std::lock_guard<std::mutex> lock(mu_);
                if (closed_) throw Error(std::string(kPoolClosed));
                if (waiters_.front() == ticket) {
                    if (!idle_.empty()) {
                        slot = std::make_shared<Slot>(std::move(idle_.back()));
                        idle_.pop_back();
                        next = Next::Check;
                    } else if (open_ < settings_.max_connections) {
                        ++open_;
                        next = Next::Open;
                    }
                }
            }
            if (next == Next::Open) {
                turn.leave();
                std::unique_ptr<Conn> conn;
                try {
                    auto open = [connector = connector_.open, deadline] { return connector(deadline); };
                    conn = co_await on_database_workers(settings_.lane, "connect", std::move(open));
                } catch (...) {
                    forget();
                    throw;
                }
                co_return Lease(this->shared_from_this(), Slot{std::move(conn), settings_.now(), {}});
            }
            if (next == Next::Check) {
                // Still first in line while the check runs, so nobody overtakes.
                bool alive = false;
                auto close = [slot] { slot->conn.reset(); };
                if (!expired(*slot)) {
                    CheckResult checked = co_await check_within(check_limit(deadline), check_job(slot));
                    alive = checked.outcome == CheckOutcome::Alive;
                } else {
                    co_await on_database_workers(settings_.lane, "close connection", close);
                }
                bool closed = false;
                {
                    std::lock_guard<std::mutex> lock(mu_);
                    if (!alive || closed_) {
                        --open_;
                        notify_changed();
                    }
                    closed = closed_;
                }
                if (closed) {
                    if (alive) co_await on_database_workers(settings_.lane, "close connection", close);
                    throw Error(std::string(kPoolClosed));
                }
                if (!alive) {
                    if (PoolClock::now() >= deadline) throw Error(std::string(kPoolTimedOut));
                    continue;
                }
                turn.leave();
                co_return Lease(this->shared_from_this(), std::move(*slot));
            }
            if (PoolClock::now() >= deadline) throw Error(std::string(kPoolTimedOut));
            co_await wake->async_receive(asio::use_awaitable);
        }
    }

    // An idle connection at once, unchecked, or nothing: never waits, never
    // opens, never overtakes a waiting caller.
    std::optional<Lease> try_acquire_idle() {
        std::vector<Slot> stale;
        std::optional<Lease> out;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (closed_ || !waiters_.empty()) return std::nullopt;
            while (!idle_.empty()) {
                Slot slot = std::move(idle_.back());
                idle_.pop_back();
                if (expired(slot)) {
                    --open_;
                    stale.push_back(std::move(slot));
                    continue;
                }
                out.emplace(this->shared_from_this(), std::move(slot));
                break;
            }
            if (!stale.empty()) notify_changed();
        }
        return out;
    }

    // Opens one connection and puts it back as idle (the connect step).
    void open_first() { Lease first = acquire(); }

    // open_first() for a coroutine: the connection is opened and handed back
    // on the database workers, and no thread waits with the caller.
    boost::asio::awaitable<void> async_open_first() {
        auto first = std::make_shared<Lease>(co_await async_acquire());
        auto give_back = [first] { Lease done = std::move(*first); };
        co_await on_database_workers(settings_.lane, "connect", std::move(give_back));
    }

    // Refuses every acquisition from now on, closes the idle connections and
    // waits until every connection in use has come back. Idempotent.
    void close() {
        std::vector<Slot> idle;
        std::unique_lock<std::mutex> lock(mu_);
        closed_ = true;
        idle.swap(idle_);
        open_ -= idle.size();
        notify_changed();
        lock.unlock();
        idle.clear();
        lock.lock();
        changed_.wait(lock, [&] { return open_ == 0; });
    }

    // close() for a coroutine: the idle connections are closed on the
    // database workers, and the wait for those in use holds no thread.
    boost::asio::awaitable<void> async_close() {
        namespace asio = boost::asio;
        auto wake = std::make_shared<WakeChannel>(co_await asio::this_coro::executor, 1);
        auto idle = std::make_shared<std::vector<Slot>>();
        std::uint64_t ticket = 0;
        {
            std::lock_guard<std::mutex> lock(mu_);
            closed_ = true;
            idle->swap(idle_);
            open_ -= idle->size();
            ticket = next_ticket_++;
            async_waiters_.emplace(ticket, wake);  // woken like a waiter, never in the line
            notify_changed();
        }
        struct Leave {
            Pool& pool;
            std::uint64_t ticket;
            ~Leave() {
                std::lock_guard<std::mutex> lock(pool.mu_);
                pool.async_waiters_.erase(ticket);
            }
        } leave{*this, ticket};
        if (!idle->empty()) {
            auto close_idle = [idle] { idle->clear(); };
            co_await on_database_workers(settings_.lane, "close connection", std::move(close_idle));
        }
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mu_);
                if (open_ == 0) co_return;
            }
            co_await wake->async_receive(asio::use_awaitable);
        }
    }

    const std::string& lane() const { return settings_.lane; }

    bool is_closed() const {
        std::lock_guard<std::mutex> lock(mu_);
        return closed_;
    }
    std::size_t open_connections_for_test() const {
        std::lock_guard<std::mutex> lock(mu_);
        return open_;
    }
    std::size_t waiting_for_test() const {
        std::lock_guard<std::mutex> lock(mu_);
        return waiters_.size();
    }
    std::size_t idle_connections_for_test() const {
        std::lock_guard<std::mutex> lock(mu_);
        return idle_.size();
    }

private:
    Pool(PoolSettings settings, PoolConnector<Conn> connector)
        : settings_(std::move(settings)), connector_(std::move(connector)) {}

    std::chrono::milliseconds check_limit(PoolClock::time_point deadline) const {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - PoolClock::now());
        return std::clamp(left, std::chrono::milliseconds(1), settings_.check_limit);
    }

    // The check of an idle connection before reuse. A dead one, or one whose
    // check was cut off, is closed on the database thread.
    CheckJob check_job(std::shared_ptr<Slot> slot) const {
        CheckJob job;
        job.ping = [ping = connector_.ping, slot] {
            if (!ping(*slot->conn)) throw Error("the connection is closed");
        };
        if (connector_.cut) job.cut = [cut = connector_.cut, slot] { cut(*slot->conn); };
        job.after_cut = [slot] { slot->conn.reset(); };
        job.after_failure = [slot] { slot->conn.reset(); };
        job.lane = settings_.lane;
        return job;
    }

    bool expired(const Slot& slot) const {
        auto now = settings_.now();
        if (settings_.max_lifetime && now - slot.created >= *settings_.max_lifetime) return true;
        if (settings_.idle_timeout && now - slot.idle_since >= *settings_.idle_timeout) return true;
        return false;
    }

    void give_back(Slot slot) {
        std::unique_lock<std::mutex> lock(mu_);
        bool too_old = settings_.max_lifetime && settings_.now() - slot.created >= *settings_.max_lifetime;
        if (closed_ || too_old || !slot.conn) {
            --open_;
            notify_changed();
            lock.unlock();
            slot.conn.reset();
            return;
        }
        slot.idle_since = settings_.now();
        idle_.push_back(std::move(slot));
        // Expiry is checked whenever the pool is used; no timer runs for it.
        std::vector<Slot> stale = take_expired_idle();
        notify_changed();
        lock.unlock();
        stale.clear();
    }

    // The idle connections past their idle time-out or lifetime, removed
    // from the pool (the caller closes them outside the lock). Holds mu_.
    std::vector<Slot> take_expired_idle() {
        std::vector<Slot> stale;
        for (auto it = idle_.begin(); it != idle_.end();) {
            if (expired(*it)) {
                stale.push_back(std::move(*it));
                it = idle_.erase(it);
                --open_;
            } else {
                ++it;
            }
        }
        return stale;
    }

    void forget() {
        std::lock_guard<std::mutex> lock(mu_);
        --open_;
        notify_changed();
    }

    // Wakes every waiter to look again. Holds mu_.
    void notify_changed() {
        changed_.notify_all();
        for (auto& [ticket, wake] : async_waiters_) wake->try_send(boost::system::error_code{});
    }

    using WakeChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    const PoolSettings settings_;
    const PoolConnector<Conn> connector_;
    mutable std::mutex mu_;  // guards everything below
    std::condition_variable changed_;
    std::vector<Slot> idle_;  // most recently returned last
    std::deque<std::uint64_t> waiters_;
    std::map<std::uint64_t, std::shared_ptr<WakeChannel>> async_waiters_;  // the coroutines among waiters_
    std::uint64_t next_ticket_ = 0;
    std::size_t open_ = 0;  // idle and in use
    bool closed_ = false;
};

}  // namespace zolvet::db_common
