// The AI chat's answers: ai_stream_start sends the interface's request
// (after AI-key references are resolved) and, once a success status has
// arrived, a pump forwards the content of every "data:" line as
// "ai-stream-chunk-<id>", then "ai-stream-done-<id>" or
// "ai-stream-error-<id>". The registry maps a stream id to its running pump
// so ai_stream_cancel (main thread) can stop it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace zolvet::lib {
class App;
}

namespace zolvet::sse_stream {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Answers null once the stream runs; throws Error with "stream_id is
// required", the AI-key texts, "Network error: ..." or "<status> – <message>".
boost::asio::awaitable<Json> ai_stream_start(lib::App& app, std::string stream_id, std::string url, HeaderList headers,
                                             Json body);

// Stops the stream registered under `id`: no further event. False when none.
bool ai_stream_cancel(std::string_view id);

// Stops every stream (at exit).
void cancel_all_ai_streams();

}  // namespace zolvet::sse_stream
