/*
 * Assembles the parts shared by protocol results; mcp_discover_result combines the instructions,
 * the server metadata and the cache fields into one complete object.
 */
#include "mcp/protocol/discover.h"

#include <string>

#include "mcp/protocol/validation.h"

namespace zolvet::embedded {
// Without extern, a const at namespace scope would be local to this source and not refer to the
// embedded text.
extern const std::string_view mcp_instructions_txt;
}

namespace zolvet::mcp {

std::string_view mcp_instructions() { return embedded::mcp_instructions_txt; }

Json server_info_meta(std::string_view version) {
    Json info = Json::object();
    info["name"] = std::string(kServerName);
    info["version"] = std::string(version);
    Json meta = Json::object();
    meta[std::string(kMetaServerInfoKey)] = std::move(info);
    return meta;
}

Json mcp_discover_result(std::string_view version) {
    Json result = Json::object();
    result["resultType"] = "complete";
    result["supportedVersions"] = Json::array({std::string(kMetaRevision)});
    result["capabilities"] = Json{{"tools", Json{{"listChanged", true}}}, {"resources", Json{{"listChanged", true}}}};
    result["instructions"] = std::string(mcp_instructions());
    result["_meta"] = server_info_meta(version);
    mark_result_cacheable(result);
    return result;
}

void mark_result_cacheable(Json& result) {
    // Indexing by key would turn a null into an object and throw on an array.
    if (!result.is_object()) return;
    result["ttlMs"] = kResultTtlMs;
    result["cacheScope"] = std::string(kResultCacheScope);
}

}  // namespace zolvet::mcp
