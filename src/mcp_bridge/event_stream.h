// The relay of an event-stream answer: each event becomes one output line,
// and a stream that ends before it answered its message ends with an error
// line telling the agent to subscribe again. One detached relay thread per
// open stream runs pump_event_stream; nothing else touches its parser.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "mcp_bridge/output.h"

namespace zolvet::mcp_bridge {

// Server-Sent Events, the `data` fields only. The current line, a carriage
// return just seen and the pending data lines persist across feeds, so a
// line or an event may span several reads.
class EventStreamParser {
public:
    // The events (their data, lines joined by LF) that this piece completed.
    std::vector<std::string> feed(std::string_view bytes);
    // Bytes held for events not yet complete: the current line and the
    // pending data lines.
    std::size_t held_bytes() const { return line_.size() + pending_bytes_; }

private:
    void end_line(std::vector<std::string>& events);

    std::string line_;
    bool after_cr_ = false;
    std::vector<std::string> pending_;
    std::size_t pending_bytes_ = 0;
};

// Whether the event's output text answers the message `id`: an object
// carrying an `id` equal to it (same kind: 1, 1.0 and "1" differ) and no
// `method`.
bool answers_message(std::string_view output_text, const Json& id);

// The output line of one event: the data written again compactly when it is
// JSON, otherwise flattened.
std::string event_output_text(std::string_view data);

// The open answer's body, read as raw bytes.
class BodySource {
public:
    virtual ~BodySource() = default;
    // Up to `size` bytes; 0 at the end of the body, negative on a failure.
    virtual ssize_t read(char* buffer, std::size_t size) = 0;
};

inline constexpr std::size_t kRelayReadSize = 8192;
// An event the endpoint never ends must not take all memory: past this the
// stream counts as broken.
inline constexpr std::size_t kMaxHeldEventBytes = 64u << 20;

// Relays the stream until it ends, fails or a line cannot be written. `id`
// is the message's id, null when it had none (then it counts as answered).
void pump_event_stream(BodySource& body, OutputWriter& out, const Json& id);

}  // namespace zolvet::mcp_bridge
