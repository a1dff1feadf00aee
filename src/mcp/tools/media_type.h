// What kind of picture or video a file holds, told from its first bytes and
// never from its name. Pure; any thread.
#pragma once

#include <optional>
#include <string_view>

namespace zolvet::mcp {

struct MediaType {
    std::string_view mime;       // "image/png", ...
    std::string_view extension;  // "png", ...
};

// PNG, JPEG, GIF, WebP, WebM, QuickTime or another ISO media file (MP4);
// none for anything else.
std::optional<MediaType> detect_media_type(std::string_view bytes);

}  // namespace zolvet::mcp
