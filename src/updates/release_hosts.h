// Where update installers and extension bundles may be downloaded from.
// Build settings: a download from any other host is refused.
#pragma once

#include <string_view>

namespace zolvet::updates {

inline constexpr std::string_view kReleaseStorageHost = "zolvet-releases.objects.storage.zolvet.app";
inline constexpr std::string_view kReleaseDeliveryHost = "dl.zolvet.app";
inline constexpr std::string_view kBundleStorageHost = "zolvet-extensions.storage.zolvet.app";

}  // namespace zolvet::updates
