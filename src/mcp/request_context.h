// What every request of a running server is handled with: the settings as
// they are at this moment (token hash, grants, destructive switch) beside
// the run's shared objects. The settings file is read again for every
// request, so a new token or a changed grant counts from the next request
// on, without a restart.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mcp/settings/settings.h"

namespace zolvet::lib {
class App;
}
namespace zolvet::terminal {
class TerminalTokenRegistry;
}

namespace zolvet::mcp {

class ToolRateLimiter;
class McpActivity;
class ToolCallForwarder;
class NativeToolHandler;
class SubscriptionHub;
class SessionClientTable;

// The eight surfaces in their fixed order, then the destructive switch.
struct SurfaceGrants {
    std::array<SurfaceGrant, 8> surfaces{};
    bool destructive = false;

    SurfaceGrant of(McpSurface surface) const { return surfaces[static_cast<std::size_t>(surface)]; }
    bool operator==(const SurfaceGrants&) const = default;
};
SurfaceGrants surface_grants_of(const McpSettings& settings);

// The objects of one server run that every request context shares.
struct McpRunObjects {
    std::string version;  // the application's version
    std::shared_ptr<ToolRateLimiter> rate_limiter;
    std::shared_ptr<McpActivity> activity;
    std::shared_ptr<ToolCallForwarder> forwarder;
    std::shared_ptr<NativeToolHandler> native_tools;
    std::shared_ptr<SubscriptionHub> subscriptions;
    std::shared_ptr<terminal::TerminalTokenRegistry> agent_tokens;
    std::shared_ptr<SessionClientTable> session_clients;
    std::uint16_t port = 0;
};

struct RequestContext {
    std::string version;
    std::optional<std::string> token_hash;  // as the settings hold it now
    std::shared_ptr<ToolRateLimiter> rate_limiter;
    std::shared_ptr<McpActivity> activity;
    std::shared_ptr<ToolCallForwarder> forwarder;
    std::shared_ptr<NativeToolHandler> native_tools;
    std::shared_ptr<SubscriptionHub> subscriptions;
    std::shared_ptr<terminal::TerminalTokenRegistry> agent_tokens;
    std::shared_ptr<SessionClientTable> session_clients;
    std::uint16_t port = 0;  // the port bound at start, not the settings' port
    SurfaceGrants grants;
};

// Blocking: reads the current account's settings file.
RequestContext build_request_context(lib::App& app, const McpRunObjects& run);

// Yields a fresh context at every call (the file read on the blocking
// pool), or none when no context can be built.
using RequestContextFactory = std::function<boost::asio::awaitable<std::optional<RequestContext>>()>;

RequestContextFactory make_request_context_factory(lib::App& app, std::shared_ptr<const McpRunObjects> run);

}  // namespace zolvet::mcp
