// Events that parts of the program itself listen to: every event still goes
// to the interface first; then the listeners registered under its name run,
// on the emitting thread. A listener that throws is logged and the others
// still run.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/emitter.h"

namespace zolvet {

using EventListener = std::function<void(const Json& payload)>;

class ListeningEmitter final : public Emitter {
public:
    explicit ListeningEmitter(Emitter& delivery) : delivery_(delivery) {}

    void emit(std::string_view name, const Json& payload) override;
    bool has_room() const override { return delivery_.has_room(); }
    void when_room(std::function<void()> ready) override { delivery_.when_room(std::move(ready)); }
    void listen(std::string name, EventListener listener);

private:
    Emitter& delivery_;
    std::mutex mu_;  // guards listeners_
    std::unordered_map<std::string, std::vector<std::shared_ptr<EventListener>>> listeners_;
};

}  // namespace zolvet
