/*
 * An event goes to the delivery emitter, then to its own listeners from a list copied under the
 * mutex that listen() also takes.
 */
#include "core/listening_emitter.h"

#include <exception>

#include "core/log.h"

namespace zolvet {

void ListeningEmitter::emit(std::string_view name, const Json& payload) {
    delivery_.emit(name, payload);
    std::vector<std::shared_ptr<EventListener>> listeners;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = listeners_.find(std::string(name));
        if (it == listeners_.end()) return;
        // Copying the shared pointers keeps each function valid while another thread or a listener
        // grows the vector; one added during this loop first runs at the next emit.
        listeners = it->second;
    }
    // Called outside the lock, so a listener may emit or listen itself.
    for (const auto& listener : listeners) {
        try {
            (*listener)(payload);
        } catch (const std::exception& e) {
            log::warn("zolvet::events", "a listener of {} failed: {}", name, e.what());
        } catch (...) {
            log::warn("zolvet::events", "a listener of {} failed", name);
        }
    }
}

void ListeningEmitter::listen(std::string name, EventListener listener) {
    std::lock_guard<std::mutex> lock(mu_);
    listeners_[std::move(name)].push_back(std::make_shared<EventListener>(std::move(listener)));
}

}  // namespace zolvet
