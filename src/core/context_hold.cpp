/*
 * Keeps one process-wide count of holds per context address, under one mutex. Constructing a hold
 * adds to the entry and release() subtracts; the entry is erased at zero, so waiting for a context
 * means waiting for its key to vanish.
 */
#include "core/context_hold.h"

#include <condition_variable>
#include <mutex>
#include <unordered_map>

namespace zolvet {
namespace {

struct Holds {
    std::mutex mu;  // guards counts
    std::condition_variable released;
    std::unordered_map<const boost::asio::execution_context*, std::size_t> counts;
};

// Never destroyed: a worker thread of a pool that ends with the process may
// release its hold during static destruction.
Holds& holds() {
    static Holds* all = new Holds;
    return *all;
}

}  // namespace

ContextHold::ContextHold(const boost::asio::execution_context* context) : context_(context) {
    if (!context_) return;
    Holds& h = holds();
    std::lock_guard<std::mutex> lock(h.mu);
    ++h.counts[context_];
}

void ContextHold::release() {
    if (!context_) return;
    Holds& h = holds();
    {
        std::lock_guard<std::mutex> lock(h.mu);
        // The exchange clears context_, so a later release(), such as the destructor's, returns
        // early instead of counting down twice.
        auto it = h.counts.find(std::exchange(context_, nullptr));
        if (--it->second != 0) return;
        h.counts.erase(it);
    }
    // All contexts share this condition variable, so every waiter must wake and recheck its own
    // key.
    h.released.notify_all();
}

void wait_for_context_holds(const boost::asio::execution_context& context) {
    Holds& h = holds();
    std::unique_lock<std::mutex> lock(h.mu);
    h.released.wait(lock, [&] { return !h.counts.contains(&context); });
}

std::size_t context_holds(const boost::asio::execution_context& context) {
    Holds& h = holds();
    std::lock_guard<std::mutex> lock(h.mu);
    auto it = h.counts.find(&context);
    return it == h.counts.end() ? 0 : it->second;
}

}  // namespace zolvet
