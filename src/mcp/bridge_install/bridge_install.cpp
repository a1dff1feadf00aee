/*
 * Puts a downloaded bridge program into its folder and reports what is installed there. An install
 * runs in a fixed order: build the address, empty the staging folder, fetch, then either finish or
 * turn the fetch failure into an error. The steps are separate functions so that a caller can do
 * the download its own way in between. All state is on disk (staging folder, program, record) and
 * nothing here locks it, so callers must keep two runs on one folder apart.
 */
#include "mcp/bridge_install/bridge_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

#include "core/remove_below.h"
#include "core/bounded_read.h"
#include "core/error.h"
#include "core/hex.h"
#include "core/iso8601.h"
#include "core/unique_fd.h"
#include "core/utf8.h"
#include "lib/app.h"
#include "mcp/settings/settings.h"

namespace zolvet::mcp {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStaging = ".staging";
constexpr std::string_view kPart = "bridge.part";
// Our own file, a few lines: anything larger is not a record.
constexpr std::uintmax_t kMaxRecordBytes = 64 * 1024;

// Clears staging before throwing, so a failed step leaves no partial download. It does not return,
// and callers rely on that to go on without a check.
[[noreturn]] void fail(const fs::path& dir, std::string_view code) {
    remove_bridge_staging(dir);
    throw Error(std::string(code));
}

// One write may take only part of the bytes: if 6 of 10 are taken, the next call starts at offset
// 6 with 4 left. An interrupted call is repeated, and a result of 0 counts as failure so that the
// loop cannot spin.
bool write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The keys must stay the same as those read_installed_json looks for, or each new record would
// read as none.
std::string record_text(const InstalledJson& record) {
    Json out = Json::object();
    out["version"] = record.version;
    out["sha256"] = record.sha256;
    out["installedAt"] = record.installed_at;
    return out.dump(2);
}

}  // namespace

std::optional<std::string_view> bridge_asset_name() {
#if defined(__linux__) && defined(__x86_64__)
    return "zolvet-mcp-bridge-x86_64-unknown-linux-gnu";
#else
    return std::nullopt;
#endif
}

Json bridge_status_json(const BridgeStatus& status) {
    Json out = Json::object();
    out["state"] = status.state;
    out["path"] = status.path;
    // Null instead of a missing key, so the reader finds the same four keys in every state.
    out["installedVersion"] = status.installed_version ? Json(*status.installed_version) : Json(nullptr);
    out["appVersion"] = status.app_version;
    return out;
}

fs::path bridge_dir(lib::App& app) {
    const fs::path& data = app.paths().data_dir;
    // Without this check an empty data path would give the relative path "mcp-bridge", which
    // depends on the working directory.
    if (data.empty()) throw Error("App data path unavailable: no local data folder is known");
    return data / "mcp-bridge";
}

std::optional<InstalledJson> read_installed_json(const fs::path& dir) {
    const fs::path path = dir / kInstalledRecordName;
    // Our own record: a FIFO, device or link in its place reads as none.
    std::string text;
    try {
        text = read_bounded_file(path, kMaxRecordBytes, FileLinks::Refuse);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    std::optional<Json> value = try_parse_strict(text);
    if (!value || !value->is_object()) return std::nullopt;
    InstalledJson record;
    // Pairs each key with the field it fills. The first missing or non-string key gives up the
    // whole record, so a half-filled one is never returned.
    for (auto [key, field] : {std::pair{"version", &record.version}, std::pair{"sha256", &record.sha256},
                              std::pair{"installedAt", &record.installed_at}}) {
        auto found = value->find(key);
        if (found == value->end() || !found->is_string()) return std::nullopt;
        *field = found->get<std::string>();
    }
    return record;
}

BridgeStatus bridge_status(const fs::path& dir, std::string_view app_version) {
    const fs::path program = dir / kBridgeProgramName;
    BridgeStatus status;
    status.path = utf8_lossy(program.native());
    status.app_version = std::string(app_version);
    std::optional<InstalledJson> record = read_installed_json(dir);
    struct stat st {};
    if (!record) {
        status.state = "not_installed";
    } else {
        // Set before the program is looked for: with a record but no program, the state is
        // "not_installed" while the recorded version is still reported.
        status.installed_version = record->version;
        // stat follows links, so a link whose target is gone counts as a missing program.
        if (::stat(program.c_str(), &st) != 0) {
            status.state = "not_installed";
        } else {
            // Versions are compared as text for equality, not for order: a record of 1.5.0 under
            // app version 1.4.0 also gives "update_available".
            status.state = record->version == app_version ? "installed" : "update_available";
        }
    }
    return status;
}

void remove_bridge_staging(const fs::path& dir) {
    std::error_code ignored;
    remove_below(dir, kStaging, RemoveFolders::WithContents, ignored);
}

bool digests_match(std::string_view computed, std::string_view expected) {
    if (computed.size() != expected.size()) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    unsigned char differences = 0;
    for (std::size_t i = 0; i < computed.size(); ++i) {
        // Each pair's XOR is collected with OR, so a single mismatch stays visible to the end: '3'
        // (0x33) against '1' (0x31) leaves 2, while 'A' against 'a' adds 0 after lowering.
        differences |= static_cast<unsigned char>(lower(computed[i]) ^ lower(expected[i]));
    }
    return differences == 0;
}

std::string bridge_download_url(std::string_view base_url, std::string_view app_version,
                                const std::optional<std::string_view>& expected_digest) {
    if (!expected_digest) throw Error("bridge_cannot_verify");
    std::optional<std::string_view> asset = bridge_asset_name();
    if (!asset) throw Error("bridge_unsupported_platform");
    // No slash is put between the base and the version, so base_url has to end with its own.
    return fmt::format("{}{}/{}", base_url, app_version, *asset);
}

void prepare_bridge_staging(const fs::path& dir) {
    remove_bridge_staging(dir);
    std::error_code ec;
    // Also creates the bridge folder itself when it is missing.
    fs::create_directories(dir / kStaging, ec);
    if (ec) throw Error("bridge_download_failed");
}

void fail_bridge_fetch(const fs::path& dir, FetchFailure failure) {
    fail(dir, failure == FetchFailure::NotPublished ? "bridge_not_published_for_this_version"
                                                    : "bridge_download_failed");
}

fs::path finish_bridge_install(const fs::path& dir, std::string_view app_version, const std::string& bytes,
                               std::string_view expected_digest) {
    // Staging must exist by now, since open() creates the file but no folders. It lies inside the
    // bridge folder so that moving the program into place is a rename and not a copy.
    const fs::path part = dir / kStaging / kPart;
    {
        // Owner-only and not executable until the digest has been checked.
        UniqueFd fd{::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600)};
        // The mode given to open() applies only to a newly created file and is narrowed by the
        // umask; fchmod sets it exactly in both cases. fsync puts the bytes on disk before the
        // file can take the program's name.
        if (!fd || ::fchmod(fd.get(), 0600) != 0 || !write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) {
            fail(dir, "bridge_download_failed");
        }
    }
    const std::string digest = sha256_hex(bytes);
    if (!digests_match(digest, expected_digest)) fail(dir, "bridge_checksum_mismatch");
    if (::chmod(part.c_str(), 0755) != 0) fail(dir, "bridge_download_failed");

    const fs::path program = dir / kBridgeProgramName;
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // The old program gets a name with the current milliseconds, such as
    // zolvet-mcp-bridge.old-1700000000000, and stays available until the new one is in place.
    const fs::path put_aside = dir / fmt::format("{}.old-{}", kBridgeProgramName, now_ms);
    struct stat st {};
    // lstat looks at the entry itself, so even a dangling link is moved aside. On a first install
    // there is no entry and the rename is skipped.
    if (::lstat(program.c_str(), &st) == 0 && ::rename(program.c_str(), put_aside.c_str()) != 0) {
        fail(dir, "bridge_in_use");
    }
    // If the new program cannot be moved in, the old one gets its name back. After a first install
    // nothing was put aside, and that second rename simply fails unnoticed.
    if (::rename(part.c_str(), program.c_str()) != 0) {
        ::rename(put_aside.c_str(), program.c_str());
        fail(dir, "bridge_download_failed");
    }
    std::error_code ignored;
    // A leftover old copy does not spoil the install, so a failure here is ignored.
    remove_file_of_ours(put_aside, ignored);

    const auto installed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
    // The record is written after the move, so it names this version only once its program is in
    // place.
    InstalledJson record{std::string(app_version), digest, format_iso8601_ms(installed_ms)};
    try {
        write_mcp_settings_file(dir / kInstalledRecordName, record_text(record));
    } catch (const Error&) {
        // The program is in place and verified; a missing record only shows
        // it as not installed until the next install writes one.
    }
    remove_bridge_staging(dir);
    return program;
}

fs::path bridge_install(const BridgeFetcher& fetch, const fs::path& dir, std::string_view base_url,
                        std::string_view app_version, const std::optional<std::string_view>& expected_digest) {
    // Comes first so that a missing digest or an unsupported platform is reported before anything
    // on disk is touched.
    const std::string url = bridge_download_url(base_url, app_version, expected_digest);
    prepare_bridge_staging(dir);
    FetchOutcome outcome = fetch(url);
    if (auto* failure = std::get_if<FetchFailure>(&outcome)) fail_bridge_fetch(dir, *failure);
    // Reached only with bytes, because fail_bridge_fetch throws; the digest is set, because
    // bridge_download_url throws without one.
    return finish_bridge_install(dir, app_version, std::get<std::string>(outcome), *expected_digest);
}

}  // namespace zolvet::mcp
