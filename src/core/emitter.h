// Events to the interface: one name and one JSON payload. The desktop shell
// and the headless host each provide one; the core never knows which.
#pragma once

#include <string_view>

#include "core/json.h"

namespace zolvet {

class Emitter {
public:
    virtual ~Emitter() = default;
    // May be called from any thread. A failure to deliver is the emitter's
    // concern; callers do not branch on it.
    virtual void emit(std::string_view name, const Json& payload) = 0;
};

// Drops every event; for tests that do not look at events.
class NullEmitter final : public Emitter {
public:
    void emit(std::string_view, const Json&) override {}
};

}  // namespace zolvet
