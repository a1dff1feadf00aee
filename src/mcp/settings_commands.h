// The interface's commands on the MCP settings of the current account:
// reading them, patching them, and issuing the access token. Each reads the
// settings file afresh; every write goes through update_mcp_settings. They
// block on file work: bound to run on the blocking pool.
#pragma once

#include <cstdint>
#include <string>

#include "core/json.h"
#include "lib/args.h"
#include "mcp/settings/settings.h"

namespace zolvet::lib {
class App;
class Invocation;
}  // namespace zolvet::lib

namespace zolvet::mcp {

// Whether any of the eight surface grants (read and write each) or the
// destructive switch differs: the tools agents are offered depend on them.
bool tool_grants_differ(const McpSettings& before, const McpSettings& after);

// 64 lower-case hexadecimal characters of 32 bytes from getrandom(2).
// Throws Error "OS RNG failed: <reason>".
std::string new_access_token();

Json mcp_settings_get(lib::Invocation& call);
Json mcp_settings_set(lib::Invocation& call);
Json mcp_generate_token(lib::Invocation& call);

}  // namespace zolvet::mcp

namespace zolvet::lib {

// `patch`: an object with the optional keys enabled, port, destructive and
// capabilities (null counts as absent, other keys ignored), or an array of
// exactly those four in that order.
template <>
struct ArgDecoder<mcp::SettingsPatch> {
    static mcp::SettingsPatch decode(const Json& v);
};

}  // namespace zolvet::lib
