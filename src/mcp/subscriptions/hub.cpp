/*
 * Keeps the list of open event streams and wakes them when a list changes. Registration adds a
 * listener under the list lock and returns a Subscription, whose release takes that listener out
 * again. A change or a shutdown walks the same list, leaving its mark in an atomic before sending
 * the wake-up token.
 */
#include "mcp/subscriptions/hub.h"

#include <algorithm>

#include "core/error.h"

namespace zolvet::mcp {

Subscription::~Subscription() {
    // A moved-from Subscription holds null pointers, so moving one into a stream does not
    // unregister the listener.
    if (hub_ && listener_) unregister_subscription(*this);
}

std::optional<Subscription> register_subscription_listener(const std::shared_ptr<SubscriptionHub>& hub,
                                                           std::shared_ptr<WakeChannel> wake, bool tools,
                                                           bool resources) {
    if (hub->stopping.load()) return std::nullopt;
    auto listener = std::make_shared<SubscriptionListener>(std::move(wake), tools, resources);
    try {
        auto listeners = hub->lock_listeners();
        if (listeners->size() >= kMaxSubscriptionListeners) return std::nullopt;
        listeners->push_back(listener);
    } catch (const Error&) {
        return std::nullopt;  // poisoned list
    }
    return Subscription(hub, std::move(listener));
}

void unregister_subscription(Subscription& subscription) {
    if (!subscription.hub_ || !subscription.listener_) return;
    try {
        auto listeners = subscription.hub_->lock_listeners();
        std::erase(*listeners, subscription.listener_);
    } catch (const Error&) {
        // Poisoned: the removal is skipped; the hub dies with its run.
    }
    subscription.listener_.reset();
    subscription.hub_.reset();
}

void wake_listener(SubscriptionListener& listener) {
    // A full channel means a token is already waiting: this change is in the
    // pending bits and the stream will see it.
    listener.wake_up->try_send(boost::system::error_code{});
}

void close_subscription_hub(SubscriptionHub& hub) {
    // Set before the wake-ups, so a stream roused by its token already finds the hub stopping.
    hub.stopping.store(true);
    std::vector<std::shared_ptr<SubscriptionListener>> taken;
    try {
        auto listeners = hub.lock_listeners();
        for (auto& listener : *listeners) wake_listener(*listener);
        // `taken` outlives the guard, so the list's references are dropped after the lock is
        // released.
        taken.swap(*listeners);
    } catch (const Error&) {
        return;
    }
}

void mark_list_change(SubscriptionHub& hub, ListChange change) {
    if (hub.stopping.load()) return;
    try {
        auto listeners = hub.lock_listeners();
        for (auto& listener : *listeners) {
            bool wanted = change == ListChange::ToolsList ? listener->wants_tools : listener->wants_resources;
            if (!wanted) continue;
            // The bit goes in before the token. Documents (2) followed by Boards (4) leaves 6
            // pending behind one token.
            listener->pending.fetch_or(static_cast<std::uint8_t>(change));
            wake_listener(*listener);
        }
    } catch (const Error&) {
        // Poisoned list: nobody is woken.
    }
}

}  // namespace zolvet::mcp
