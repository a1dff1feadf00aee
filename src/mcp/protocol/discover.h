// What every 2026-07-28 result carries and what both generations'
// initialisation results say: the server information metadata, the result of
// server/discover, the cache fields and the instructions text (a data file
// embedded at build time). Pure; any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/json.h"

namespace zolvet::mcp {

inline constexpr std::string_view kServerName = "Zolvet";
inline constexpr std::int64_t kResultTtlMs = 60000;
inline constexpr std::string_view kResultCacheScope = "private";

// The instructions text of the initialize and server/discover results.
std::string_view mcp_instructions();

// {"io.modelcontextprotocol/serverInfo": {"name": "Zolvet", "version": version}}.
Json server_info_meta(std::string_view version);

// {resultType, supportedVersions, capabilities, instructions, _meta, ttlMs, cacheScope}.
Json mcp_discover_result(std::string_view version);

// Sets ttlMs 60000 and then cacheScope "private": a member already present
// is overwritten where it stands, a missing one appended.
void mark_result_cacheable(Json& result);

}  // namespace zolvet::mcp
