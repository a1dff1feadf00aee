// What the bridge makes of an answer that is not an event stream: at most
// one output line. Pure functions, called on the main thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "mcp_bridge/message.h"

namespace zolvet::mcp_bridge {

// A Content-Type of visible ASCII and tabs whose lower-cased text begins
// with "text/event-stream" (parameters may follow).
bool is_event_stream(std::string_view content_type);

// The body as text by the charset the Content-Type names (UTF-8 when it
// names none or one we do not know; the Latin-1 family as windows-1252, as
// browsers read those labels), malformed sequences replaced by U+FFFD.
std::string body_text(std::string_view bytes, std::string_view content_type);

// The line for an answer: `text` is the body's text, nullopt when reading
// it failed. A non-blank body is passed on flattened, whatever the status;
// otherwise 202 and messages without an id stay silent.
std::optional<std::string> plain_answer_line(long status, const std::optional<std::string>& text,
                                             const MessageFields& fields);

}  // namespace zolvet::mcp_bridge
