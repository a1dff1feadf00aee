// A lock whose holder failed by a fault stays unusable: later lockers get
// the owner's "... poisoned" text instead of data that may be half-changed.
// A user's failure (a zolvet::Error) leaving while it is held is not a fault
// and leaves the lock usable.
#pragma once

#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/error.h"

namespace zolvet {

// `Mutex` is std::mutex, or std::timed_mutex for an owner whose lockers must
// be able to give up waiting (try_lock_for).
template <class T, class Mutex = std::mutex>
class Poisonable {
public:
    class Guard {
    public:
        Guard(Poisonable& owner, std::unique_lock<Mutex> lock)
            : owner_(&owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
        Guard(Guard&&) = default;
        Guard& operator=(Guard&&) = default;
        ~Guard() {
            // A guard released by unwinding means the holder failed midway;
            // only a fault can have left the value half-changed.
            if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_ &&
                !Error::unwinding_an_error()) {
                owner_->poisoned_ = true;
            }
        }
        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

    private:
        Poisonable* owner_;
        std::unique_lock<Mutex> lock_;
        int exceptions_;
    };

    // `poisoned_text` is the exact error a later locker gets, e.g. "sync db lock poisoned".
    template <class... Args>
    explicit Poisonable(std::string poisoned_text, Args&&... args)
        : poisoned_text_(std::move(poisoned_text)), value_(std::forward<Args>(args)...) {}

    Poisonable(const Poisonable&) = delete;
    Poisonable& operator=(const Poisonable&) = delete;

    // Throws Error(poisoned_text) once a holder has failed by a fault while holding it.
    Guard lock() {
        std::unique_lock<Mutex> l(mu_);
        if (poisoned_) throw Error(poisoned_text_);
        return Guard(*this, std::move(l));
    }

    // nullopt while another holder has it (never waits); once poisoned,
    // throws like lock().
    std::optional<Guard> try_lock() {
        std::unique_lock<Mutex> l(mu_, std::try_to_lock);
        if (!l.owns_lock()) return std::nullopt;
        if (poisoned_) throw Error(poisoned_text_);
        return Guard(*this, std::move(l));
    }

    // Like try_lock, but waits up to `limit` for the holder (timed mutexes only).
    template <class Rep, class Period>
    std::optional<Guard> try_lock_for(std::chrono::duration<Rep, Period> limit) {
        std::unique_lock<Mutex> l(mu_, limit);
        if (!l.owns_lock()) return std::nullopt;
        if (poisoned_) throw Error(poisoned_text_);
        return Guard(*this, std::move(l));
    }

    // For callers that take the data even after a failure (e.g. draining a queue).
    Guard lock_ignoring_poison() { return Guard(*this, std::unique_lock<Mutex>(mu_)); }

    bool is_poisoned() const {
        std::lock_guard<Mutex> l(mu_);
        return poisoned_;
    }
    void poison_for_test() {
        std::lock_guard<Mutex> l(mu_);
        poisoned_ = true;
    }

private:
    mutable Mutex mu_;  // guards value_ and poisoned_
    std::string poisoned_text_;
    bool poisoned_ = false;
    T value_;
};

}  // namespace zolvet
