/*
 * Hands one permit from holder to holder in arrival order. lock() and reserve() take it when it is
 * free, else they queue a ticket, a channel that unlock() sends on when its turn comes. mu_ guards
 * the flag and the queue and is not held while a coroutine waits. A wait that fails goes through
 * leave(), so a permit already sent to it is not lost.
 */
#include "core/async_lock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <stdexcept>

namespace zolvet {

namespace asio = boost::asio;

AsyncLock::Guard& AsyncLock::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
    }
    return *this;
}

void AsyncLock::Guard::release() noexcept {
    // Cleared before the unlock, so a second release, or the destructor after one, does nothing.
    if (auto* owner = std::exchange(owner_, nullptr)) owner->unlock();
}

AsyncLock::Guard AsyncLock::try_lock() {
    std::lock_guard<std::mutex> lock(mu_);
    if (held_) return Guard();
    held_ = true;
    return Guard(this);
}

asio::awaitable<AsyncLock::Guard> AsyncLock::lock() {
    std::shared_ptr<Ticket> ticket;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!held_) {
            held_ = true;
            co_return Guard(this);
        }
        // Reading the executor does not suspend, so mu_ may stay held. Room for one message lets
        // unlock() send before the receive below has begun.
        ticket = std::make_shared<Ticket>(co_await asio::this_coro::executor, 1);
        waiters_.push_back(ticket);
    }
    auto [ec] = co_await ticket->async_receive(asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return Guard(this);
    // Cancelled while waiting.
    leave(ticket);
    throw boost::system::system_error(ec);
}

void AsyncLock::leave(const std::shared_ptr<Ticket>& ticket) noexcept {
    bool handed_over = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = std::find(waiters_.begin(), waiters_.end(), ticket);
        if (it != waiters_.end()) {
            waiters_.erase(it);
        } else {
            // unlock() has taken the ticket off already, so this waiter owns the permit and must
            // pass it on; held_ would otherwise stay true for good.
            handed_over = true;
        }
    }
    // Outside the block above, since unlock() takes mu_ itself.
    if (handed_over) unlock();
}

AsyncLock::Place AsyncLock::reserve(asio::any_io_executor executor) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!held_) {
        held_ = true;
        return Place(this, nullptr);
    }
    auto ticket = std::make_shared<Ticket>(std::move(executor), 1);
    waiters_.push_back(ticket);
    return Place(this, std::move(ticket));
}

AsyncLock::Place::~Place() {
    if (!owner_) return;
    if (ticket_) {
        owner_->leave(ticket_);
    } else {
        owner_->unlock();
    }
}

asio::awaitable<AsyncLock::Guard> AsyncLock::Place::wait() {
    // Emptied first: from here the Guard or leave() answers for the turn, and the destructor must
    // not give it up again.
    AsyncLock* owner = std::exchange(owner_, nullptr);
    std::shared_ptr<Ticket> ticket = std::move(ticket_);
    if (!owner) throw std::logic_error("a place in the queue is awaited once");
    if (!ticket) co_return Guard(owner);
    auto [ec] = co_await ticket->async_receive(asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return Guard(owner);
    owner->leave(ticket);
    throw boost::system::system_error(ec);
}

void AsyncLock::unlock() noexcept {
    std::shared_ptr<Ticket> next;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (waiters_.empty()) {
            held_ = false;
            return;
        }
        next = std::move(waiters_.front());
        waiters_.pop_front();
    }
    // The permit passes straight to the first waiter: held_ stays true.
    next->try_send(boost::system::error_code{});
}

}  // namespace zolvet
