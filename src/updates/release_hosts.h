// Where update installers and extension bundles may be downloaded from.
// Build settings: a download from any other host is refused.
#pragma once

#include <string_view>

namespace zolvet::updates {

inline constexpr std::string_view kReleaseStorageHost = "zolvet-releases.objects.storage.zolvet.app";
inline constexpr std::string_view kReleaseDeliveryHost = "dl.zolvet.app";
inline constexpr std::string_view kBundleStorageHost = "zolvet-extensions.storage.zolvet.app";
// Where the MCP bridge of each version is published: this, the version,
// "/" and the platform's asset name. Ends with "/"; its host is a release host.
inline constexpr std::string_view kBridgeBaseUrl = "https://dl.zolvet.app/mcp-bridge/";

}  // namespace zolvet::updates
