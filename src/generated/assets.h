// The web interface's files, compiled into the program as a read-only table
// (one Brotli stream per file, keyed "/<path>") and served to the desktop
// shell's custom scheme. Nothing is read from disk at run time. Every
// function here is safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zolvet::generated {

// One file of the interface: its key ("/index.html", letter case and blanks
// kept), its content as one Brotli stream, and the decoded size.
struct EmbeddedAsset {
    std::string_view key;
    std::string_view brotli;
    std::size_t size;
};

// A perfect-hash map: one hash of the key picks one entry, one comparison
// decides. Looking up allocates nothing; decoding allocates the content.
class AssetTable {
public:
    constexpr AssetTable(std::span<const EmbeddedAsset> entries,
                         std::span<const std::pair<std::uint32_t, std::uint32_t>> displacements,
                         std::uint64_t seed) noexcept
        : entries_(entries), displacements_(displacements), seed_(seed) {}

    // The entry whose key equals `key` exactly, or nullptr.
    const EmbeddedAsset* find(std::string_view key) const noexcept;
    // The decoded content; nullopt when the key is absent or its stream does
    // not decode to the recorded size.
    std::optional<std::string> get(std::string_view key) const;
    std::span<const EmbeddedAsset> entries() const noexcept { return entries_; }
    // Extra policy hashes for an HTML document; none are used, so documents
    // carry the policy as written.
    std::vector<std::string> policy_hashes(std::string_view) const { return {}; }

private:
    std::span<const EmbeddedAsset> entries_;
    std::span<const std::pair<std::uint32_t, std::uint32_t>> displacements_;
    std::uint64_t seed_;
};

// The table compiled from the repository's build/ folder.
const AssetTable& embedded_assets();

// Decodes one Brotli stream that must yield exactly `size` bytes.
std::optional<std::string> decode_brotli(std::string_view stream, std::size_t size);

// The answer to one request for the interface's origin.
struct AssetResponse {
    int status;
    std::string mime_type;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // decoded bytes
};

// `request_path` is the path part of the request URI as received (still
// percent-encoded). Serves the file, else the path + ".html", else the path
// + "/index.html", else "/index.html"; status 500 when none exists. Every
// answer carries Access-Control-Allow-Origin (the interface's origin), a
// served file its Content-Type, and an HTML document the
// Content-Security-Policy header.
AssetResponse serve_asset(std::string_view request_path);
AssetResponse serve_asset(const AssetTable& table, std::string_view request_path, std::string_view origin);

// The table key a request path names (decoded, one trailing and one leading
// "/" removed, "\" also separating components); "" becomes "/index.html".
std::string asset_key(std::string_view request_path);

// The content type of a file, from its name and, lacking a known extension,
// its content.
std::string asset_mime_type(std::string_view key, std::string_view content);

}  // namespace zolvet::generated
