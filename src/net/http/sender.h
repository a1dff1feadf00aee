// send_http_request: sends one request that the user composed and answers
// the HttpResponse record, or hands a Server-Sent Events response to a
// stream. A coroutine: it waits on the shared transfer loop for the network
// and on the runtime's blocking pool for files, holding no thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "net/http/records.h"

namespace zolvet::lib {
class App;
}

namespace zolvet::http {

boost::asio::awaitable<Json> send_http_request(lib::App& app, HttpRequest request);

// The send error as the interface sees it: with http_version "2", an error
// that names the protocol negotiation gets the "http2_not_negotiated: " prefix.
std::string format_send_error(const std::optional<std::string>& http_version, const std::string& text);

// The per-request time limit in milliseconds; nullopt for none.
std::optional<std::uint64_t> request_limit_ms(const HttpRequest& request);

}  // namespace zolvet::http
