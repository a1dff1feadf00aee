// The agents' subscriptions to list changes: one hub per server run, at
// most 4 listeners, each the wake-up end of one open event stream. A change
// sets the listener's pending bits with an atomic OR and wakes its stream
// through a one-slot signal, so the notifier never waits and several changes
// before the stream looks are one wake-up.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/poison.h"

namespace zolvet::mcp {

inline constexpr std::size_t kMaxSubscriptionListeners = 4;
inline constexpr std::chrono::seconds kSubscriptionKeepAlive{15};

enum class ListChange : std::uint8_t { ToolsList = 1, Documents = 2, Boards = 4 };

// Capacity 1; a token tells the stream to look at the pending bits. Closed:
// no sender is left.
using WakeChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct SubscriptionListener {
    SubscriptionListener(std::shared_ptr<WakeChannel> wake, bool tools, bool resources)
        : wake_up(std::move(wake)), wants_tools(tools), wants_resources(resources) {}
    std::shared_ptr<WakeChannel> wake_up;
    const bool wants_tools;
    const bool wants_resources;
    std::atomic<std::uint8_t> pending{0};  // ListChange bits; OR-ed by the notifier, exchanged by the stream
};

class SubscriptionHub {
public:
    explicit SubscriptionHub(std::chrono::steady_clock::duration keep_alive = kSubscriptionKeepAlive)
        : keep_alive_interval(keep_alive), listeners_("subscription hub lock poisoned") {}

    const std::chrono::steady_clock::duration keep_alive_interval;
    std::atomic<bool> stopping{false};  // read without the lock by registration, notification and streams

    Poisonable<std::vector<std::shared_ptr<SubscriptionListener>>>::Guard lock_listeners() {
        return listeners_.lock();
    }
    std::size_t listener_count_for_test() { return listeners_.lock()->size(); }
    void poison_for_test() { listeners_.poison_for_test(); }

private:
    Poisonable<std::vector<std::shared_ptr<SubscriptionListener>>> listeners_;  // at most 4
};

// What a registration hands to the stream. Releasing it unregisters the listener.
class Subscription {
public:
    Subscription(std::shared_ptr<SubscriptionHub> hub, std::shared_ptr<SubscriptionListener> listener)
        : hub_(std::move(hub)), listener_(std::move(listener)) {}
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    Subscription(Subscription&&) = default;
    Subscription& operator=(Subscription&&) = default;
    ~Subscription();

    SubscriptionHub& hub() const { return *hub_; }
    SubscriptionListener& listener() const { return *listener_; }
    WakeChannel& wake_up() const { return *listener_->wake_up; }

private:
    friend void unregister_subscription(Subscription& subscription);
    std::shared_ptr<SubscriptionHub> hub_;
    std::shared_ptr<SubscriptionListener> listener_;
};

// None when the hub is stopping, its list is poisoned or 4 streams are open.
template <class Executor>
std::optional<Subscription> register_subscription(const std::shared_ptr<SubscriptionHub>& hub,
                                                  const Executor& executor, bool tools, bool resources);

// Removes this very listener; a poisoned list is left alone. Idempotent.
void unregister_subscription(Subscription& subscription);
// Puts one token into the channel unless one is waiting already.
void wake_listener(SubscriptionListener& listener);
// Marks the hub stopping, wakes every listener and empties the list.
void close_subscription_hub(SubscriptionHub& hub);
// Sets the change's bit on every listener that asked for that kind and
// wakes it. A stopping hub or a poisoned list: nothing.
void mark_list_change(SubscriptionHub& hub, ListChange change);

std::optional<Subscription> register_subscription_listener(const std::shared_ptr<SubscriptionHub>& hub,
                                                           std::shared_ptr<WakeChannel> wake, bool tools,
                                                           bool resources);

template <class Executor>
std::optional<Subscription> register_subscription(const std::shared_ptr<SubscriptionHub>& hub,
                                                  const Executor& executor, bool tools, bool resources) {
    if (hub->stopping.load()) return std::nullopt;
    return register_subscription_listener(hub, std::make_shared<WakeChannel>(executor, 1), tools, resources);
}

}  // namespace zolvet::mcp
