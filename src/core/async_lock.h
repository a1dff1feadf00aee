// A first-come first-served lock for coroutines: its holder may keep it
// across suspension points, and a waiter holds no thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace zolvet {

// A first-come first-served lock with one permit that may be held across
// suspension points. A waiter that is cancelled leaves the queue.
class AsyncLock {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncLock* owner) : owner_(owner) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept;
        ~Guard() { release(); }
        void release() noexcept;
        bool owns_lock() const { return owner_ != nullptr; }

    private:
        AsyncLock* owner_ = nullptr;
    };

    // A place in the queue taken at once, outside any coroutine: wait()
    // yields the permit in the order places were taken, not in the order
    // their coroutines first run. A place dropped unawaited gives up its turn.
    class Place {
    public:
        Place() = default;
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        Place(Place&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), ticket_(std::move(other.ticket_)) {}
        Place& operator=(Place&&) = delete;
        ~Place();
        // The permit once every earlier place has let it go. Throws (and
        // leaves the queue) when the wait is cancelled.
        boost::asio::awaitable<Guard> wait();

    private:
        friend class AsyncLock;
        Place(AsyncLock* owner, std::shared_ptr<boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>> ticket)
            : owner_(owner), ticket_(std::move(ticket)) {}
        AsyncLock* owner_ = nullptr;
        // Empty when the permit was free at reserve().
        std::shared_ptr<boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>> ticket_;
    };

    AsyncLock() = default;
    AsyncLock(const AsyncLock&) = delete;
    AsyncLock& operator=(const AsyncLock&) = delete;

    boost::asio::awaitable<Guard> lock();
    // The permit when it is free now, else an empty guard.
    Guard try_lock();
    // Takes a place in the queue now; `executor` runs the ticket's wake-up.
    Place reserve(boost::asio::any_io_executor executor);

    std::size_t waiters_for_test() {
        std::lock_guard<std::mutex> lock(mu_);
        return waiters_.size();
    }

private:
    using Ticket = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    void unlock() noexcept;
    // A waiter's ticket leaves the queue; when the permit was handed to it
    // in the same moment, it is passed on.
    void leave(const std::shared_ptr<Ticket>& ticket) noexcept;

    std::mutex mu_;  // guards held_ and waiters_
    bool held_ = false;
    std::deque<std::shared_ptr<Ticket>> waiters_;  // in arrival order
};

}  // namespace zolvet
