// Installing zolvet-mcp-bridge from the release server: the bridge folder
// (<local data>/mcp-bridge), its install record, the status derived from
// what is on disk, and the install steps. The download is verified against
// the digest built into this program before the file is ever executable.
// Every function here blocks (files); the commands run them on the blocking
// pool, one install or status at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.h"

namespace zolvet::lib {
class App;
}

namespace zolvet::mcp {

inline constexpr std::string_view kBridgeProgramName = "zolvet-mcp-bridge";
inline constexpr std::string_view kInstalledRecordName = "installed.json";

// The release asset of this platform; nullopt where none is published.
std::optional<std::string_view> bridge_asset_name();

// The SHA-256 (hex) of the bridge built with this program; nullopt in a
// build made without it.
std::optional<std::string_view> expected_bridge_digest();

struct InstalledJson {
    std::string version;
    std::string sha256;
    std::string installed_at;
};

struct BridgeStatus {
    std::string state;  // "not_installed", "installed", "update_available"
    std::string path;
    std::optional<std::string> installed_version;
    std::string app_version;
};
Json bridge_status_json(const BridgeStatus& status);

// <local data>/mcp-bridge; Error "App data path unavailable: ..." without a
// local data folder. Nothing is created.
std::filesystem::path bridge_dir(lib::App& app);

// No record for a missing or unreadable file, text that is not an object, a
// missing key, a key that is not a string or a key given twice.
std::optional<InstalledJson> read_installed_json(const std::filesystem::path& dir);
BridgeStatus bridge_status(const std::filesystem::path& dir, std::string_view app_version);
// Removes .staging and everything in it; every failure is ignored.
void remove_bridge_staging(const std::filesystem::path& dir);

// Case-insensitive for ASCII letters; looks at every character when the
// lengths are equal.
bool digests_match(std::string_view computed, std::string_view expected);

// What a download brings: the bytes, or why there are none.
enum class FetchFailure { NotPublished, Other };
using FetchOutcome = std::variant<std::string, FetchFailure>;
using BridgeFetcher = std::function<FetchOutcome(const std::string& url)>;

// The address of this version's asset; throws Error "bridge_cannot_verify"
// without an expected digest and "bridge_unsupported_platform" without an
// asset, in that order.
std::string bridge_download_url(std::string_view base_url, std::string_view app_version,
                                const std::optional<std::string_view>& expected_digest);
// Empties .staging and creates it again; Error "bridge_download_failed".
void prepare_bridge_staging(const std::filesystem::path& dir);
// Turns a fetch failure into its code, after removing .staging.
[[noreturn]] void fail_bridge_fetch(const std::filesystem::path& dir, FetchFailure failure);
// Writes the bytes to .staging/bridge.part (0600), verifies them, makes them
// 0755, moves them into place and writes the record. Answers the program's
// path; Error with an install code on failure, .staging removed.
std::filesystem::path finish_bridge_install(const std::filesystem::path& dir, std::string_view app_version,
                                            const std::string& bytes, std::string_view expected_digest);

// The whole install in one blocking call with any fetcher (tests).
std::filesystem::path bridge_install(const BridgeFetcher& fetch, const std::filesystem::path& dir,
                                     std::string_view base_url, std::string_view app_version,
                                     const std::optional<std::string_view>& expected_digest);

}  // namespace zolvet::mcp
