// Streamed responses: a Server-Sent Events body is forwarded to the interface
// as text in "http-stream-chunk-<id>" events, then "http-stream-done-<id>"
// or "http-stream-error-<id>". Each stream is one coroutine that holds no
// thread while it waits for the next chunk; the registry maps a stream id to
// the running stream so http_stream_cancel (main thread) can stop it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace zolvet::lib {
class App;
}

namespace zolvet::http {

class Transfer;

// True when the media type (before the first ";", trimmed) is
// text/event-stream in any letter case.
bool is_event_stream_content_type(std::string_view content_type);

// Starts the stream for a response whose head was received. A stream already
// running under `id` is stopped without another event. Never fails: when
// the registry is unusable the response is dropped.
void start_http_stream(lib::App& app, const std::string& id, std::shared_ptr<Transfer> transfer);

// Stops the stream registered under `id`; false when there is none.
bool http_stream_cancel(std::string_view id);

// Stops every stream (at exit).
void cancel_all_http_streams();

}  // namespace zolvet::http
