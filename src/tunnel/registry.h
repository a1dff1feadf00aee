// The process-wide registry of open tunnels, the host through which a
// session reaches the application, and the commands tunnel_open,
// tunnel_close and tunnel_status.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "tunnel/records.h"
#include "tunnel/session.h"

namespace zolvet::lib {
class App;
class CommandRegistry;
}  // namespace zolvet::lib

namespace zolvet::tunnel {

inline constexpr std::size_t kMaxLabelScalars = 120;

// The label without control characters (U+0000-001F, U+007F-009F), cut to
// its first 120 Unicode scalar values.
std::string clean_label(std::string_view label);

// The string member "id" of a JSON object text; none for anything else.
std::optional<std::string> json_string_field_id(std::string_view text);

// Each answers how many registry entries it asked to stop. Entries leave
// the registry when their session reports "closed".
std::size_t close_all_tunnels();
std::size_t close_run_tunnels(std::string_view run_id);
std::size_t close_tunnel(std::string_view tunnel_id);

std::vector<TunnelInfo> registry_snapshot();

void register_tunnel_commands(lib::CommandRegistry& commands);

// Setup: a terminal that ends stops the tunnels of its run.
void listen_for_run_exits(lib::App& app);

// Exit: every tunnel leaves its relay; waits a bounded time for the sessions.
void on_tunnel_exit(lib::App& app);

}  // namespace zolvet::tunnel
