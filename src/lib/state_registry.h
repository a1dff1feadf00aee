// The registry of managed states: one instance per type, registered once at
// start-up (or in the setup step) and alive until the process ends.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace zolvet::lib {

class StateRegistry {
public:
    // Returns false (and keeps the first) when the type is already registered.
    template <class T>
    bool manage(std::shared_ptr<T> state) {
        std::lock_guard<std::mutex> lock(mu_);
        return states_.emplace(std::type_index(typeid(T)), std::move(state)).second;
    }

    // nullptr when the type is not registered.
    template <class T>
    std::shared_ptr<T> find() const {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = states_.find(std::type_index(typeid(T)));
        if (it == states_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::mutex mu_;  // guards states_
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace zolvet::lib
