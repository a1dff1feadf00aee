// dispatch_tool_call of a native tool that answers at once: authorization,
// the rate-limit seam, the argument and scope checks, the output schema
// check, the activity record and the shaping of the result, per call.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "mcp/activity.h"
#include "mcp/dispatch/dispatch.h"
#include "mcp/dispatch/native_tool_seam.h"
#include "mcp/dispatch/rate_limit_seam.h"

namespace {

using namespace zolvet;
using namespace zolvet::mcp;
namespace asio = boost::asio;

class QueuedTool final : public NativeToolHandler {
public:
    asio::awaitable<NativeToolAnswer> call(std::string, Json) override {
        co_return Json{{"status", "awaiting_approval"}, {"approvalId", "a1"}, {"expiresInSeconds", 120},
                       {"pollAfterSeconds", 2}};
    }
    void stop() override {}
};

void BM_DispatchNativeTool(benchmark::State& state) {
    DispatchContext context{make_tool_rate_limiter(), std::make_shared<McpActivity>(), nullptr,
                            std::make_shared<QueuedTool>(), std::string("codex")};
    SurfaceGrants grants;
    grants.surfaces[static_cast<std::size_t>(McpSurface::Terminal)] = {true, true};
    grants.destructive = true;
    const Json arguments = {{"connId", "c1"}, {"command", "uptime"}, {"timeoutSeconds", 30}};
    asio::io_context io;
    asio::co_spawn(asio::make_strand(io), [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
            std::string name = "terminal_run_command";
            Json args = arguments;
            DispatchResult result = co_await dispatch_tool_call(context, grants, std::move(name), std::move(args));
            benchmark::DoNotOptimize(result);
        }
    }, asio::detached);
    io.run();
    state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DispatchNativeTool)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
