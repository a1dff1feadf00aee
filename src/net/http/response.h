// The HttpResponse record the interface receives: status and reason phrase,
// headers, elapsed time, size, and the body as text, as Base64 or as a spool
// file.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/json.h"
#include "net/http/transfer.h"

namespace zolvet::http {

class BodyCollector;

struct ResponseHeaders {
    Json map = Json::object();  // name -> last value made of tab and visible ASCII
    std::string content_type;   // "" when absent
};

ResponseHeaders response_headers(const ResponseHead& head);

// True for media types that are binary whatever the bytes (images but SVG,
// audio, video, fonts, archives, PDF, office documents).
bool is_binary_media_type(std::string_view content_type);

// The answer for a streamed response: no body, `streaming` true.
Json streamed_response_record(long status, ResponseHeaders headers, std::chrono::milliseconds elapsed);

// The answer for a body read to its end; `time` is taken last.
Json response_record(long status, ResponseHeaders headers, const BodyCollector& body, bool binary_by_type,
                     Clock::time_point start);

}  // namespace zolvet::http
