// Events to the interface: one name and one JSON payload. The desktop shell
// and the headless host each provide one; the core never knows which.
#pragma once

#include <functional>
#include <string_view>

#include "core/json.h"

namespace zolvet {

class Emitter {
public:
    virtual ~Emitter() = default;
    // May be called from any thread. A failure to deliver is the emitter's
    // concern; callers do not branch on it.
    virtual void emit(std::string_view name, const Json& payload) = 0;

    // Whether the reader of events has room for more. A reader of a peer
    // whose rate the peer sets (a WebSocket, an event stream, a terminal)
    // reads on only while there is room (see await_room), so a fast peer
    // and a slow reader cost bounded memory; answers never wait for room.
    virtual bool has_room() const { return true; }
    // Calls `ready` once, at once when there is room, else on the thread
    // that makes room. Any thread.
    virtual void when_room(std::function<void()> ready) { ready(); }
};

// Drops every event; for tests that do not look at events.
class NullEmitter final : public Emitter {
public:
    void emit(std::string_view, const Json&) override {}
};

}  // namespace zolvet
