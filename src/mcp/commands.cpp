#include "mcp/commands.h"

#include "lib/dispatcher.h"
#include "mcp/guard/commands.h"
#include "mcp/usage_tally.h"

namespace zolvet::mcp {
namespace {

// The keys used since the last call, in ascending order; the tally is left empty.
Json mcp_usage_drain(lib::Invocation&) {
    Json out = Json::array();
    for (auto& key : drain_usage_tally()) out.push_back(std::move(key));
    return out;
}

}  // namespace

void register_mcp_commands(lib::CommandRegistry& commands) {
    commands.bind("mcp_usage_drain", &mcp_usage_drain);
    guard::register_guard_commands(commands);
}

}  // namespace zolvet::mcp
