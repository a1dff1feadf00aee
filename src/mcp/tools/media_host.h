// The media tool's way into the running application: the current account's
// MCP settings (read at every call), the program's own folders, the sync
// engine's signed-in identity and the shared transfer loop.
#pragma once

#include <chrono>
#include <memory>

#include "mcp/tools/media_upload.h"

namespace zolvet::lib {
class App;
}

namespace zolvet::mcp {

// The whole upload may take this long: a stalled storage costs one call.
inline constexpr std::chrono::seconds kAttachmentUploadLimit{180};

std::shared_ptr<MediaHost> app_media_host(lib::App& app);

// For tests: a shorter limit for the uploads of the hosts made after.
void set_attachment_upload_limit_for_test(std::chrono::milliseconds limit);

}  // namespace zolvet::mcp
