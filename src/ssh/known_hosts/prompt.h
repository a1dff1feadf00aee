// The open host-key questions to the user. A connection's coroutine awaits
// the answer without holding a thread; git's certificate check, which runs
// on git's own worker, waits on it. The answer arrives through
// ssh_host_key_respond on the main thread. Checks of the same host, port and
// key join one question.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace zolvet::lib {
class App;
}

namespace zolvet::ssh {

inline constexpr std::chrono::seconds kPromptTimeout{90};

// True when the user accepted the key. Emits "ssh:host_key_prompt" for a new
// question and "ssh:host_key_prompt_closed" when this waiter ends without an
// acceptance. Blocks up to `timeout`.
bool host_key_prompt(lib::App& app, std::string_view host, std::uint16_t port, std::string_view key_type,
                     std::string_view fingerprint, std::chrono::milliseconds timeout = kPromptTimeout);
// The same for a coroutine: it is suspended, holding no thread, until the
// answer or the time-out.
boost::asio::awaitable<bool> host_key_prompt_async(lib::App& app, std::string host, std::uint16_t port,
                                                   std::string key_type, std::string fingerprint,
                                                   std::chrono::milliseconds timeout = kPromptTimeout);

// Hands the answer to every waiter of the question; false when no open
// question has that id.
bool answer_host_key_prompt(std::uint64_t request_id, bool accept);

}  // namespace zolvet::ssh
