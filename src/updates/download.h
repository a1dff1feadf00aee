// Downloads of update installers and extension bundles: an HTTPS address on
// a release host, the body hashed and written as it arrives, and nothing
// kept that failed verification.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/whatwg_url.h"

namespace zolvet::lib {
class App;
}

namespace zolvet::updates {

// The hosts downloads may come from, and roots trusted beside the system's.
// The program's own values are built in; only the headless host used by
// tests replaces them (from its environment, at start).
struct ReleaseSettings {
    std::vector<std::string> release_hosts;  // installers
    std::vector<std::string> bundle_hosts;   // extension bundles: the release hosts and the bundle storage host
    std::string extra_roots_pem;
    std::string bridge_base_url;  // the MCP bridge's downloads
};

// Registers the built-in settings unless settings are registered already.
void register_release_settings(lib::App& app);
// Test hook of zolvet-host, called at start before any command: `hosts`,
// when not empty, replaces every built-in host.
void use_release_settings_for_test(lib::App& app, std::vector<std::string> hosts, std::string extra_roots_pem);
// Test hook of zolvet-host: the MCP bridge's base URL in place of the built-in one.
void use_bridge_base_url_for_test(lib::App& app, std::string base_url);

// The parsed address, or Error "Invalid download URL", "Download URL must use
// HTTPS" or "Download URL must be from the official release server".
whatwg::Url validate_download_url(std::string_view url, const std::vector<std::string>& allowed_hosts);

// <local data>/temp/updates and <local data>/extensions; Error "App data path
// unavailable: ..." when no local data folder is known. Nothing is created.
std::filesystem::path updates_dir(lib::App& app);
std::filesystem::path extensions_root(lib::App& app);

// The last component of `text` read as a Windows path: "/" and "\" both
// separate, "." components and a drive or root prefix are not components.
// nullopt when there is none, or when it is "..".
std::optional<std::string> last_path_component(std::string_view text);

struct DownloadResult {
    std::filesystem::path path;
    std::uint64_t bytes_written = 0;
};
Json download_result_json(const DownloadResult& result);

struct DownloadUpdateRequest {
    std::string url;
    std::string filename;
    std::optional<std::string> sha256;
    std::optional<std::string> expected_version;
};
struct DownloadBundleRequest {
    std::string url;
    std::string slug;
    std::string version;
    std::string sha256;
};

// Decoders of the command argument `request` (an object, or an array of the
// values in order); throw lib::DecodeFailure with the reader's wording.
DownloadUpdateRequest decode_update_request(const Json& value);
DownloadBundleRequest decode_bundle_request(const Json& value);

boost::asio::awaitable<DownloadResult> download_update(lib::App& app, DownloadUpdateRequest request);
boost::asio::awaitable<DownloadResult> download_extension_bundle(lib::App& app, DownloadBundleRequest request);
// Blocking: removes the account's data of `slug`, then every stored version.
void delete_extension_bundle(lib::App& app, std::string_view slug);

}  // namespace zolvet::updates
