/*
 * Answers a request for an interface file from the compiled-in table. serve_asset decodes the
 * request path once, then tries up to four names in a fixed order; each becomes a normalised key,
 * is looked up by one hash and one comparison, and has its Brotli stream decoded. The first name
 * that decodes is served, and its content type decides whether the security policy header goes
 * with it. No state changes between calls, and each answer owns its decoded body.
 */
#include "generated/assets.h"

#include <brotli/decode.h>

#include <array>

#include "core/log.h"
#include "core/percent_decode.h"
#include "core/utf8.h"
#include "generated/asset_hash.h"
#include "generated/csp.h"
#include "generated/interface_origin.h"

namespace zolvet::generated {
namespace {

constexpr std::string_view kLogTarget = "zolvet::generated::assets";

// "%XX" becomes its byte; a "%" without two hex digits stays as it is. Bytes
// that do not form UTF-8 are replaced, so a key is always valid text.
std::string percent_decode(std::string_view text) { return utf8_lossy(percent_decode_bytes(text)); }

// The request path without one trailing "/", decoded, without one leading
// "/"; empty becomes "index.html".
std::string request_to_path(std::string_view request_path) {
    // The trailing slash goes before decoding and the leading one after it, so an encoded "%2F" at
    // the end survives this step while one at the front is removed. "/docs/" gives "docs", and "/"
    // gives an empty path and so "index.html".
    if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
    std::string path = percent_decode(request_path);
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (path.empty()) path = "index.html";
    return path;
}

// "/" followed by the path's components joined with "/". Empty and "."
// components vanish; ".." stays a literal component, which no key holds.
std::string path_to_key(std::string_view path) {
    std::string key;
    std::size_t start = 0;
    // With "<=" a path ending in a separator gets one more pass with an empty component, which
    // adds nothing. "a//b\c" becomes "/a/b/c".
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view component = path.substr(start, end - start);
        if (!component.empty() && component != ".") {
            key.push_back('/');
            key.append(component);
        }
        start = end + 1;
    }
    if (key.empty()) key = "/";
    return key;
}

struct MimeByExtension {
    std::string_view extension;
    std::string_view mime;
};

// Extensions must be lower case, because only the key's letters are lowered before comparing. The
// leading dot keeps ".js" from matching "x.mjs", so the order of entries does not matter.
constexpr std::array<MimeByExtension, 26> kMimeTypes{{
    {".html", "text/html"},
    {".htm", "text/html"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".jsx", "text/javascript"},
    {".css", "text/css"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".txt", "text/plain"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/vnd.microsoft.icon"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".mp3", "audio/mpeg"},
    {".wav", "audio/wav"},
    {".mp4", "video/mp4"},
    {".avi", "video/x-msvideo"},
    {".wasm", "application/wasm"},
    {".xml", "application/xml"},
}};

bool ends_with_ascii_nocase(std::string_view s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    s = s.substr(s.size() - suffix.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != suffix[i]) return false;
    }
    return true;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

const EmbeddedAsset* AssetTable::find(std::string_view key) const noexcept {
    // Both sizes are used as divisors below, so an empty table has to leave here.
    if (entries_.empty() || displacements_.empty()) return nullptr;
    const AssetHash h = asset_hash(key, seed_);
    // With 4 pairs, bucket 6 picks pair 2. If that pair is (1, 3) and f1 is 20, f2 is 5 and there
    // are 10 entries, the slot is (20 + 1 * 5 + 3) % 10 = 8.
    const auto& [d1, d2] = displacements_[h.bucket % displacements_.size()];
    const EmbeddedAsset& entry = entries_[asset_slot(h, d1, d2, static_cast<std::uint32_t>(entries_.size()))];
    // An absent key also lands on some entry, so only this comparison tells a hit from a miss.
    return entry.key == key ? &entry : nullptr;
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
    const EmbeddedAsset* entry = find(key);
    if (!entry) return std::nullopt;
    return decode_brotli(entry->brotli, entry->size);
}

std::optional<std::string> decode_brotli(std::string_view stream, std::size_t size) {
    std::string out(size, '\0');
    // Goes in as the buffer's capacity and comes back as the number of bytes written.
    std::size_t decoded = size;
    // The buffer is exactly the recorded size: a stream that would produce
    // more fails instead of growing it.
    BrotliDecoderResult r = BrotliDecoderDecompress(stream.size(), reinterpret_cast<const std::uint8_t*>(stream.data()),
                                                    &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
    // A stream that ends early still reports success, so the count is compared as well.
    if (r != BROTLI_DECODER_RESULT_SUCCESS || decoded != size) return std::nullopt;
    return out;
}

std::string asset_key(std::string_view request_path) { return path_to_key(request_to_path(request_path)); }

std::string asset_mime_type(std::string_view key, std::string_view content) {
    // The name wins over the content: the bytes are looked at only when no extension matches.
    for (const auto& m : kMimeTypes) {
        if (ends_with_ascii_nocase(key, m.extension)) return std::string(m.mime);
    }
    // No known extension: look at the first bytes.
    std::string_view head = content.substr(0, 512);
    std::size_t first = head.find_first_not_of(" \t\r\n");
    if (first != std::string_view::npos) {
        // "<!doctype html" has 14 characters, so 15 are enough for both tests below.
        std::string lowered(head.substr(first, 15));
        for (char& c : lowered) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        if (starts_with(lowered, "<!doctype html") || starts_with(lowered, "<html")) return "text/html";
    }
    // The PNG signature must start at byte 0, so this tests the content itself and not the part
    // after leading blanks.
    if (starts_with(content, "\x89PNG\r\n\x1a\n")) return "image/png";
    return "application/octet-stream";
}

AssetResponse serve_asset(std::string_view request_path) {
    return serve_asset(embedded_assets(), request_path, kInterfaceOrigin);
}

AssetResponse serve_asset(const AssetTable& table, std::string_view request_path, std::string_view origin) {
    const std::string path = request_to_path(request_path);
    // "/about" tries "about", "about.html", "about/index.html" and then "index.html", so a route
    // known only to the page still gets the start document with status 200.
    const std::string candidates[] = {path, path + ".html", path + "/index.html", "index.html"};
    // Starts as the failure answer; if no candidate matches, it is returned unchanged.
    AssetResponse response{500, "", {{"Access-Control-Allow-Origin", std::string(origin)}}, {}};
    for (std::size_t i = 0; i < std::size(candidates); ++i) {
        const std::string key = path_to_key(candidates[i]);
        // A missing key and a stream that does not decode both give nullopt, and both move on to
        // the next candidate.
        if (std::optional<std::string> content = table.get(key)) {
            response.status = 200;
            response.mime_type = asset_mime_type(key, *content);
            // As a header too: a shell that takes the answer's header list
            // as the whole set of fields would otherwise send none.
            response.headers.emplace_back("Content-Type", response.mime_type);
            if (response.mime_type == "text/html") {
                response.headers.emplace_back("Content-Security-Policy", std::string(content_security_policy()));
            }
            // The content is moved out here, so the type detection that reads it has to come
            // first.
            response.body = std::move(*content);
            return response;
        }
        if (i + 1 < std::size(candidates)) {
            log::debug(kLogTarget, "asset {} not found; trying {}", candidates[i], candidates[i + 1]);
        }
    }
    log::error(kLogTarget, "asset {} not found; no fallback matched", path);
    return response;
}

}  // namespace zolvet::generated
