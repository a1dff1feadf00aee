// Local ports of a run: the readiness probe, the bind test, the free-port
// search and the rewriting of a configuration for a chosen port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "runner/config.h"

namespace zolvet::runner {

// Whether something accepts connections on 127.0.0.1 or [::1] (both tried
// at once, 300 ms each); holds no thread while it waits.
boost::asio::awaitable<bool> local_port_listening(std::uint16_t port);
bool port_bindable(std::uint16_t port);

std::string normalize_program_name(std::string_view program);
std::optional<std::string> package_script_text(const std::filesystem::path& folder, const RunConfiguration& config);

struct PortOverride {
    RunConfiguration configuration;
    std::string how;
};
// The rewritten configuration, or throws Error with the failure code.
PortOverride apply_port_override(const RunConfiguration& config, const std::optional<std::string>& script,
                                 std::uint16_t port);

void register_port_commands(lib::CommandRegistry& commands);

}  // namespace zolvet::runner
