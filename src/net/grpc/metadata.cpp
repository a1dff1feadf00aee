/*
 * Turns the user's key and value pairs into request metadata, lower-casing and checking each key,
 * checking its value, and then dropping names the client writes itself.
 */
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/error.h"
#include "net/grpc/messages.h"

namespace zolvet::grpc_client {
namespace {

// The root locale keeps the result independent of the user's language: under Turkish rules "I"
// would not become "i".
std::string unicode_lower(const std::string& text) {
    std::string out;
    icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

bool valid_key(std::string_view key) {
    if (key.empty() || key.ends_with("-bin")) return false;
    for (char c : key) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_' || c == '.' || c == '-')) return false;
    }
    return true;
}

// An empty value passes; a tab, a line break or any non-ASCII byte does not.
bool valid_value(std::string_view value) {
    for (unsigned char c : value) {
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

// Names the gRPC client writes itself; the user's entries for them are left out.
bool reserved(std::string_view key) {
    return key == "te" || key == "user-agent" || key == "content-type" || key == "grpc-message" ||
           key == "grpc-message-type" || key == "grpc-status";
}

}  // namespace

RequestMetadata build_request_metadata(const std::vector<std::pair<std::string, std::string>>& pairs) {
    RequestMetadata metadata;
    for (const auto& [key, value] : pairs) {
        std::string lower = unicode_lower(key);
        if (!valid_key(lower)) throw Error("Invalid metadata key '" + key + "': invalid gRPC metadata key name");
        if (!valid_value(value))
            throw Error("Invalid metadata value for '" + key + "': failed to parse metadata value");
        // Comes after both checks, so a reserved key with a bad value still throws.
        if (reserved(lower)) continue;
        // Overwrites: X-Id=1 followed by x-id=2 leaves x-id=2.
        metadata[lower] = value;
    }
    return metadata;
}

}  // namespace zolvet::grpc_client
