/*
 * Compares the opening bytes with known signatures and returns the first match, or nothing.
 */
#include "mcp/tools/media_type.h"

namespace zolvet::mcp {
namespace {

// The length is tested first, so a file shorter than the signature gives false and substr never
// starts past the end.
bool at(std::string_view bytes, std::size_t offset, std::string_view magic) {
    return bytes.size() >= offset + magic.size() && bytes.substr(offset, magic.size()) == magic;
}

}  // namespace

std::optional<MediaType> detect_media_type(std::string_view b) {
    using namespace std::string_view_literals;
    if (at(b, 0, "\x89PNG\r\n\x1A\n"sv)) return MediaType{"image/png", "png"};
    if (at(b, 0, "\xFF\xD8\xFF"sv)) return MediaType{"image/jpeg", "jpg"};
    if (at(b, 0, "GIF87a"sv) || at(b, 0, "GIF89a"sv)) return MediaType{"image/gif", "gif"};
    if (b.size() >= 12 && at(b, 0, "RIFF"sv) && at(b, 8, "WEBP"sv)) return MediaType{"image/webp", "webp"};
    if (at(b, 0, "\x1A\x45\xDF\xA3"sv)) return MediaType{"video/webm", "webm"};
    if (b.size() >= 12 && at(b, 4, "ftyp"sv)) {
        // The QuickTime brand is tested first; other "ftyp" files count as MP4.
        if (at(b, 8, "qt  "sv)) return MediaType{"video/quicktime", "mov"};
        return MediaType{"video/mp4", "mp4"};
    }
    return std::nullopt;
}

}  // namespace zolvet::mcp
