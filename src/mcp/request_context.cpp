/*
 * Builds the per-request context by joining freshly loaded settings with the shared objects of the
 * server run. The factory wraps that blocking build in a coroutine that hands it to the runtime's
 * blocking pool and turns an exception into an empty result.
 */
#include "mcp/request_context.h"

#include "core/log.h"
#include "lib/app.h"

namespace zolvet::mcp {

SurfaceGrants surface_grants_of(const McpSettings& settings) {
    SurfaceGrants grants;
    // The enum value is the array index, here and in SurfaceGrants::of, so every surface needs a
    // value from 0 to 7.
    for (McpSurface surface : kAllSurfaces) grants.surfaces[static_cast<std::size_t>(surface)] = surface_grant(settings, surface);
    grants.destructive = settings.destructive;
    return grants;
}

RequestContext build_request_context(lib::App& app, const McpRunObjects& run) {
    McpSettings settings = load_mcp_settings(app);
    RequestContext context;
    context.version = run.version;
    context.token_hash = settings.token_hash;
    context.rate_limiter = run.rate_limiter;
    context.activity = run.activity;
    context.forwarder = run.forwarder;
    context.native_tools = run.native_tools;
    context.subscriptions = run.subscriptions;
    context.agent_tokens = run.agent_tokens;
    context.session_clients = run.session_clients;
    context.port = run.port;
    context.grants = surface_grants_of(settings);
    return context;
}

RequestContextFactory make_request_context_factory(lib::App& app, std::shared_ptr<const McpRunObjects> run) {
    // The closure shares ownership of run but holds app as a plain pointer, so the App must
    // outlive the factory. The coroutine reads both through the closure, which must therefore live
    // until the awaited call ends.
    return [app = &app, run = std::move(run)]() -> boost::asio::awaitable<std::optional<RequestContext>> {
        try {
            // Named before the co_await: GCC 12 destroys a temporary with a
            // destructor inside a co_await expression twice (here the run's
            // shared objects).
            auto build = [app, run] { return build_request_context(*app, *run); };
            co_return co_await app->runtime().blocking("mcp request context", build);
        } catch (const std::exception& e) {
            log::warn("app_lib::mcp", "mcp: request context unavailable: {}", e.what());
            co_return std::nullopt;
        }
    };
}

}  // namespace zolvet::mcp
