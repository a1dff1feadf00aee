// What a registry of running event streams holds of one stream: its transfer
// and whether it was cancelled. Events are emitted under mu_, and cancel()
// takes mu_ too, so once cancel() returns the stream emits nothing more.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "core/poison.h"
#include "lib/app.h"
#include "net/http/transfer.h"

namespace zolvet::http {

class StreamControl {
public:
    explicit StreamControl(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}

    // Ends the stream's transfer; its coroutine ends at the wait it is in.
    void cancel() {
        std::shared_ptr<Transfer> transfer;
        {
            std::lock_guard<std::mutex> lock(mu_);
            cancelled_ = true;
            transfer = transfer_;
        }
        if (transfer) transfer->cancel();
    }

    // False when the stream was cancelled (nothing emitted).
    bool emit(lib::App& app, const std::string& name, const Json& payload) {
        std::lock_guard<std::mutex> lock(mu_);
        if (cancelled_) return false;
        app.emit(name, payload);
        return true;
    }

    std::shared_ptr<Transfer> transfer() {
        std::lock_guard<std::mutex> lock(mu_);
        return transfer_;
    }

    // The stream's coroutine lets go of its transfer when it ends.
    void release_transfer() {
        std::lock_guard<std::mutex> lock(mu_);
        transfer_.reset();
    }

private:
    std::mutex mu_;  // guards both below and orders emission against cancel()
    bool cancelled_ = false;
    std::shared_ptr<Transfer> transfer_;
};

using StreamRegistry = std::map<std::string, std::shared_ptr<StreamControl>, std::less<>>;

// Removes the entry of `id` only while it is still `control`'s: a newer
// stream under the same id keeps its entry, so it stays cancellable.
inline void unregister_stream(Poisonable<StreamRegistry>& registry_slot, const std::string& id,
                              const std::shared_ptr<StreamControl>& control) {
    try {
        auto registry = registry_slot.lock();
        auto it = registry->find(id);
        if (it != registry->end() && it->second == control) registry->erase(it);
    } catch (const Error&) {
        // A poisoned registry keeps its entries; nothing else can be done here.
    }
}

// Takes the entry of `id` out and cancels its stream; false when there is
// none (or the registry is unusable).
inline bool cancel_stream(Poisonable<StreamRegistry>& registry_slot, std::string_view id) {
    std::shared_ptr<StreamControl> control;
    try {
        auto registry = registry_slot.lock();
        auto it = registry->find(id);
        if (it == registry->end()) return false;
        control = std::move(it->second);
        registry->erase(it);
    } catch (const Error&) {
        return false;
    }
    control->cancel();
    return true;
}

}  // namespace zolvet::http
