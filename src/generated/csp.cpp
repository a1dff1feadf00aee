#include "generated/csp.h"

namespace zolvet::generated {
namespace {

// Eleven directives, "; " between them, no trailing semicolon. 'self' is
// the interface's origin (zolvet-app://localhost). The deployment's hosts:
// the cloud service's API (api.), sign-in (auth.), CDN (cdn.) and media
// (media.) hosts under zolvet.app; its sync bucket, the storage provider's
// regional endpoint and the release bucket under zolvetstorage.net; the
// code-hosting service's avatar host; the two video platforms' player hosts.
constexpr std::string_view kPolicy =
    "default-src 'self'; "
    "script-src 'self' blob: http://zolvet-app.localhost/extension-guest-boot.js "
    "zolvet-app://localhost/extension-guest-boot.js; "
    "connect-src 'self' ipc: http://ipc.localhost https://api.zolvet.app wss://api.zolvet.app "
    "https://auth.zolvet.app https://*.zolvet.app wss://*.zolvet.app https://zolvet-sync.zolvetstorage.net "
    "https://eu-central-1.zolvetstorage.net https://cdn.zolvet.app https://zolvet-releases.zolvetstorage.net "
    "https://media.zolvet.app; "
    "img-src 'self' data: blob: https://auth.zolvet.app https://eu-central-1.zolvetstorage.net "
    "https://media.zolvet.app https://avatars.githubusercontent.com https://zolvet-sync.zolvetstorage.net "
    "https://cdn.zolvet.app; "
    "media-src 'self' https://media.zolvet.app/assets/videos/; "
    "frame-src https://www.youtube-nocookie.com https://player.vimeo.com; "
    "style-src 'self' 'unsafe-inline'; "
    "font-src 'self' data:; "
    "worker-src 'self' blob:; "
    "object-src 'none'; "
    "base-uri 'self'";

}  // namespace

std::string_view content_security_policy() noexcept { return kPolicy; }

}  // namespace zolvet::generated
