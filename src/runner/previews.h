// Preview windows of a project's local server: one per port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zolvet::lib {
class CommandRegistry;
}

namespace zolvet::runner {

// The address "http://localhost:<port><path>", or throws Error
// ("bad_port", "bad_path").
std::string preview_url(std::uint16_t port, const std::optional<std::string>& path);
std::string preview_title(const std::optional<std::string>& title, std::uint16_t port);

void register_preview_commands(lib::CommandRegistry& commands);

}  // namespace zolvet::runner
