#include "updates/download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "core/c_text.h"
#include "core/app_identity.h"
#include "core/async_lock.h"
#include "core/atomic_file.h"
#include "core/error.h"
#include "core/hex.h"
#include "core/remove_below.h"
#include "core/runtime.h"
#include "core/unique_fd.h"
#include "core/utf8.h"
#include "fs_guard/path_compare.h"
#include "lib/app.h"
#include "lib/args.h"
#include "net/http/transfer.h"
#include "net/http/transfer_loop.h"
#include "sync/db/paths.h"
#include "sync/records/extension_storage.h"
#include "updates/artifact_version/artifact_version.h"
#include "updates/release_hosts.h"

namespace zolvet::updates {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using http::TransferGuard;

namespace {

// Neither download has a time limit: an installer may take as long as the
// network needs. The transfer still ends when the program exits.
constexpr std::chrono::milliseconds kNoLimit = std::chrono::hours(24 * 365);
// Ten redirects: the first address counts as one of the URLs requested.
constexpr std::size_t kDownloadUrls = 11;

std::string os_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string lower_full(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

std::shared_ptr<const ReleaseSettings> settings_of(lib::App& app) {
    if (auto settings = app.state<ReleaseSettings>()) return settings;
    throw Error("release settings are not registered");
}

// Downloads to one stored name run one after the other, so two of them never
// write the same file.
class NameLocks {
public:
    std::shared_ptr<AsyncLock> of(const std::string& name) {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto it = locks_.begin(); it != locks_.end();) {
            it = it->second.expired() ? locks_.erase(it) : std::next(it);
        }
        auto& slot = locks_[name];
        auto held = slot.lock();
        if (!held) {
            held = std::make_shared<AsyncLock>();
            slot = held;
        }
        return held;
    }

private:
    std::mutex mu_;
    std::unordered_map<std::string, std::weak_ptr<AsyncLock>> locks_;
};

NameLocks& update_name_locks() {
    static NameLocks locks;
    return locks;
}

// Sends the GET and checks the status: steps every download shares.
asio::awaitable<void> start_download(lib::App& app, const std::string& url, TransferGuard& guard) {
    auto loop = app.state<http::TransferLoop>();
    if (!loop) throw Error("Download failed: the transfer loop is not running");
    auto settings = settings_of(app);
    http::HttpClient client;  // the client's defaults: no time limits, the system's proxy settings
    client.user_agent = std::nullopt;
    client.decompress = false;  // the stored bytes are the ones the digest names
    client.max_redirect_urls = kDownloadUrls;
    // The address must be https, and so must every hop: a download never
    // leaves TLS.
    client.https_redirects_only = true;
    if (!settings->extra_roots_pem.empty()) client.extra_roots = http::read_pem_certificates(settings->extra_roots_pem);
    http::OutgoingRequest out;
    out.method = "GET";
    out.url = url;
    http::ResponseHead head;
    try {
        guard.transfer = http::Transfer::create(*loop, std::move(client), std::move(out), http::Clock::now(), kNoLimit);
        head = co_await guard.transfer->send(std::nullopt);
    } catch (const Error& e) {
        throw Error("Download failed: " + e.text());
    }
    if (head.status < 200 || head.status > 299) throw Error(fmt::format("Download failed: HTTP {}", head.status));
}

struct Sha256 {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
    Sha256() {
        if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw Error("sha256 unavailable");
    }
    void update(std::string_view bytes) { EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()); }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(ctx.get(), digest, &length);
        return to_hex(std::string_view(reinterpret_cast<const char*>(digest), length));
    }
};

// The open file a body goes into, its digest and its length.
struct BodySink {
    std::optional<AtomicFile> file;  // the temporary; without commit() it goes with the sink
    Sha256 digest;
    std::uint64_t written = 0;

    // Hashes and writes the pieces; the failure text on a failed write.
    std::optional<std::string> take(const std::vector<std::string>& pieces) {
        for (const std::string& piece : pieces) {
            digest.update(piece);
            std::size_t done = 0;
            while (done < piece.size()) {
                // The writer starts the file's write-back as it grows, so
                // the flush at the end has little left.
                ssize_t n = file->write_some(std::string_view(piece).substr(done));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return "Failed to write file: " + os_text(errno);
                if (n == 0) return std::string("Failed to write file: failed to write whole buffer");
                done += static_cast<std::size_t>(n);
            }
            written += piece.size();
        }
        return std::nullopt;
    }
};

// Renames the verified temporary over the target; the failure text, if any.
std::optional<std::string> install_sink(BodySink& sink, std::string_view rename_failure = "Failed to rename file: ") {
    try {
        sink.file->commit();
    } catch (const AtomicFileRenameError& e) {
        sink.file.reset();
        return std::string(rename_failure) + os_text(e.code().value());
    } catch (const std::system_error& e) {
        sink.file.reset();
        return "Failed to flush file: " + os_text(e.code().value());
    }
    return std::nullopt;
}

// Streams the body into the sink, each read's pieces hashed and written on
// the blocking pool before the next read; the failure text, if any.
asio::awaitable<std::optional<std::string>> stream_body(lib::App& app, http::Transfer& transfer, BodySink& sink,
                                                        std::string_view operation) {
    for (;;) {
        http::BodyRead got;
        try {
            got = co_await transfer.read(std::nullopt);
        } catch (const Error& e) {
            co_return "Download stream error: " + e.text();
        }
        if (!got.pieces.empty()) {
            // Named, not a temporary of the co_await: GCC 12 destroys such
            // temporaries twice.
            auto write = [&sink, &got] { return sink.take(got.pieces); };
            std::optional<std::string> failed = co_await app.runtime().blocking(operation, std::move(write));
            if (failed) co_return failed;
        }
        if (got.cancelled) co_return std::string("Download stream error: the download was cancelled");
        if (got.end) break;
    }
    auto flush = [&sink]() -> std::optional<std::string> {
        try {
            sink.file->flush();
        } catch (const std::system_error& e) {
            return "Failed to flush file: " + os_text(e.code().value());
        }
        return std::nullopt;
    };
    std::optional<std::string> flushed = co_await app.runtime().blocking(operation, std::move(flush));
    co_return flushed;
}

bool digest_matches(const std::string& computed, const std::string& given) {
    return lower_full(computed) == lower_full(given);
}

std::vector<std::string> components_of(std::string_view text) {
    // A drive prefix ("C:") is not a component.
    if (text.size() >= 2 && text[1] == ':' &&
        ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'))) {
        text.remove_prefix(2);
    }
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '/' || text[i] == '\\') {
            std::string_view part = text.substr(start, i - start);
            if (!part.empty() && part != ".") parts.emplace_back(part);
            start = i + 1;
        }
    }
    return parts;
}

}  // namespace

void register_release_settings(lib::App& app) {
    if (app.state<ReleaseSettings>()) return;
    ReleaseSettings settings;
    settings.release_hosts = {std::string(kReleaseStorageHost), std::string(kReleaseDeliveryHost)};
    settings.bundle_hosts = settings.release_hosts;
    settings.bundle_hosts.emplace_back(kBundleStorageHost);
    settings.bridge_base_url = std::string(kBridgeBaseUrl);
    app.states().manage(std::make_shared<ReleaseSettings>(std::move(settings)));
}

void use_release_settings_for_test(lib::App& app, std::vector<std::string> hosts, std::string extra_roots_pem) {
    register_release_settings(app);
    // Called once at start, before any command runs: nothing reads it yet.
    auto settings = app.state<ReleaseSettings>();
    if (!hosts.empty()) {
        settings->release_hosts = hosts;
        settings->bundle_hosts = std::move(hosts);
    }
    settings->extra_roots_pem = std::move(extra_roots_pem);
}

void use_bridge_base_url_for_test(lib::App& app, std::string base_url) {
    register_release_settings(app);
    // Called once at start, before any command runs: nothing reads it yet.
    app.state<ReleaseSettings>()->bridge_base_url = std::move(base_url);
}

whatwg::Url validate_download_url(std::string_view url, const std::vector<std::string>& allowed_hosts) {
    std::optional<whatwg::Url> parsed = whatwg::parse_url(url);
    if (!parsed) throw Error("Invalid download URL");
    if (parsed->scheme != "https") throw Error("Download URL must use HTTPS");
    const std::string host = parsed->hostname();
    for (const std::string& allowed : allowed_hosts) {
        if (host == allowed) return std::move(*parsed);
    }
    throw Error("Download URL must be from the official release server");
}

const fs::path& data_dir_of(lib::App& app) {
    const fs::path& data = app.paths().data_dir;
    if (data.empty()) throw Error("App data path unavailable: no local data folder is known");
    return data;
}

fs::path updates_dir(lib::App& app) {
    const fs::path& data = app.paths().data_dir;
    if (data.empty()) throw Error("App data path unavailable: no local data folder is known");
    return data / "temp" / "updates";
}

fs::path extensions_root(lib::App& app) {
    const fs::path& data = app.paths().data_dir;
    if (data.empty()) throw Error("App data path unavailable: no local data folder is known");
    return data / "extensions";
}

std::optional<std::string> last_path_component(std::string_view text) {
    // A NUL would cut the name short where the system reads it.
    if (holds_nul(text)) return std::nullopt;
    std::vector<std::string> parts = components_of(text);
    if (parts.empty() || parts.back() == "..") return std::nullopt;
    return parts.back();
}

Json download_result_json(const DownloadResult& result) {
    Json out = Json::object();
    out["path"] = utf8_lossy(result.path.native());
    out["bytes_written"] = result.bytes_written;
    return out;
}

DownloadUpdateRequest decode_update_request(const Json& value) {
    DownloadUpdateRequest request;
    if (value.is_array()) {
        if (value.size() < 2) throw lib::DecodeFailure("invalid length " + std::to_string(value.size()) +
                                                       ", expected struct DownloadUpdateRequest with 4 elements");
        if (value.size() > 4) throw lib::DecodeFailure("trailing characters");
        request.url = lib::ArgDecoder<std::string>::decode(value[0]);
        request.filename = lib::ArgDecoder<std::string>::decode(value[1]);
        if (value.size() > 2) request.sha256 = lib::ArgDecoder<std::optional<std::string>>::decode(value[2]);
        if (value.size() > 3) request.expected_version = lib::ArgDecoder<std::optional<std::string>>::decode(value[3]);
        return request;
    }
    lib::RecordReader r(value, "struct DownloadUpdateRequest");
    request.url = r.required<std::string>("url");
    request.filename = r.required<std::string>("filename");
    request.sha256 = r.optional<std::string>("sha256");
    request.expected_version = r.optional<std::string>("expectedVersion");
    return request;
}

DownloadBundleRequest decode_bundle_request(const Json& value) {
    DownloadBundleRequest request;
    if (value.is_array()) {
        if (value.size() != 4) throw lib::DecodeFailure("invalid length " + std::to_string(value.size()) +
                                                        ", expected struct DownloadExtensionBundleRequest with 4 elements");
        request.url = lib::ArgDecoder<std::string>::decode(value[0]);
        request.slug = lib::ArgDecoder<std::string>::decode(value[1]);
        request.version = lib::ArgDecoder<std::string>::decode(value[2]);
        request.sha256 = lib::ArgDecoder<std::string>::decode(value[3]);
        return request;
    }
    lib::RecordReader r(value, "struct DownloadExtensionBundleRequest");
    request.url = r.required<std::string>("url");
    request.slug = r.required<std::string>("slug");
    request.version = r.required<std::string>("version");
    request.sha256 = r.required<std::string>("sha256");
    return request;
}

asio::awaitable<DownloadResult> download_update(lib::App& app, DownloadUpdateRequest request) {
    validate_download_url(request.url, settings_of(app)->release_hosts);
    // Checked before anything is fetched: a file nobody can verify is never kept.
    if (!request.sha256 || request.sha256->empty()) {
        throw Error("sha256 checksum is required for update integrity verification");
    }
    TransferGuard guard;
    co_await start_download(app, request.url, guard);

    const fs::path folder = updates_dir(app);
    std::optional<std::string> name = last_path_component(request.filename);
    // The folder first, as the failure texts come in that order.
    auto make_folder = [&folder] {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) throw Error("Failed to create updates directory: " + ec.message());
    };
    co_await app.runtime().blocking("download_update", std::move(make_folder));
    if (!name) throw Error("Invalid filename");
    const fs::path target = folder / *name;

    std::shared_ptr<AsyncLock> lock = update_name_locks().of(*name);
    AsyncLock::Guard held = co_await lock->lock();

    // The body goes to a hidden temporary file whose name no installer
    // launch accepts; only a complete, flushed and verified download takes
    // the installer's name. Temporaries of downloads cut off by a kill are
    // removed here, at the next download into the folder. A download that
    // fails or ends with the program, mid-body, takes its temporary along.
    BodySink sink;
    auto create = [&app, &target, &sink] {
        // By descriptors below the data folder: a link where temp or
        // updates belongs removes nothing of the user's.
        std::error_code removed;
        remove_path_below(data_dir_of(app), target, RemoveFolders::Never, removed);
        if (removed) throw Error("Failed to remove existing file: " + os_text(removed.value()));
        try {
            sink.file.emplace(target, 0644, StaleTemps::AnyName);
        } catch (const std::system_error& e) {
            throw Error("Failed to create file: " + os_text(e.code().value()));
        }
    };
    co_await app.runtime().blocking("download_update", std::move(create));
    const fs::path temporary = sink.file->temp_path();

    std::optional<std::string> failure = co_await stream_body(app, *guard.transfer, sink, "download_update");
    guard.transfer->cancel();
    if (!failure && !digest_matches(sink.digest.hex(), *request.sha256)) failure = "Download checksum mismatch";
    if (!failure) {
        auto check = [&temporary, &target, &request] {
            std::optional<std::string_view> declared;
            if (request.expected_version) declared = *request.expected_version;
            return check_artifact_version(read_artifact_version(temporary, target), kAppVersion, declared);
        };
        failure = co_await app.runtime().blocking("download_update", std::move(check));
    }
    auto settle = [&sink, &failure]() -> std::optional<std::string> {
        if (failure) {
            sink.file.reset();
            return failure;
        }
        return install_sink(sink);
    };
    failure = co_await app.runtime().blocking("download_update", std::move(settle));
    if (failure) throw Error(*failure);
    co_return DownloadResult{target, sink.written};
}

asio::awaitable<DownloadResult> download_extension_bundle(lib::App& app, DownloadBundleRequest request) {
    validate_download_url(request.url, settings_of(app)->bundle_hosts);
    if (request.sha256.empty()) throw Error("sha256 checksum is required for extension bundle verification");
    TransferGuard guard;
    co_await start_download(app, request.url, guard);

    std::optional<std::string> slug = last_path_component(request.slug);
    if (!slug) throw Error("Invalid extension slug");
    std::optional<std::string> version = last_path_component(request.version);
    if (!version) throw Error("Invalid extension version");
    const fs::path folder = extensions_root(app) / *slug / *version;
    const fs::path bundle = folder / "main.js";
    // The body goes to a temporary file of its own; the stored bundle is
    // replaced only once the new one is complete and verified.
    // Temporaries left by a download cut off by a kill are removed at the
    // next download into the folder.
    BodySink sink;
    auto create = [&folder, &bundle, &sink] {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) throw Error("Failed to create extension bundle directory: " + ec.message());
        try {
            sink.file.emplace(bundle, 0644);
        } catch (const std::system_error& e) {
            throw Error("Failed to create file: " + os_text(e.code().value()));
        }
    };
    co_await app.runtime().blocking("download_extension_bundle", std::move(create));

    std::optional<std::string> failure =
        co_await stream_body(app, *guard.transfer, sink, "download_extension_bundle");
    guard.transfer->cancel();
    if (!failure && !digest_matches(sink.digest.hex(), request.sha256)) failure = "Extension bundle checksum mismatch";
    auto settle = [&sink, &failure]() -> std::optional<std::string> {
        if (failure) {
            sink.file.reset();
            return failure;
        }
        return install_sink(sink, "Failed to remove existing bundle: ");
    };
    failure = co_await app.runtime().blocking("download_extension_bundle", std::move(settle));
    if (failure) throw Error(*failure);
    co_return DownloadResult{bundle, sink.written};
}

void delete_extension_bundle(lib::App& app, std::string_view slug) {
    // A NUL would cut the folder's name short where the system reads it.
    if (!holds_nul(slug)) try {
        fs::path data = sync::extension_dir(app, slug);  // the slug's check
        std::error_code ignored;
        remove_below(sync::current_account_dir(app), fs::path("extensions") / data.filename(),
                     RemoveFolders::WithContents, ignored);
    } catch (const std::exception&) {
        // Not one path component, or no account folder: nothing of the
        // account's to remove.
    }
    const fs::path root = extensions_root(app);
    std::optional<std::string> name = last_path_component(slug);
    if (!name) throw Error("Invalid extension slug");
    const fs::path folder = root / *name;
    std::error_code ec;
    if (!fs::exists(folder, ec)) return;
    fs::path canonical = fs::canonical(folder, ec);
    if (ec) throw Error("Invalid extension bundle path: " + ec.message());
    fs::create_directories(root, ec);
    if (ec) throw Error("Extensions directory unavailable: " + ec.message());
    fs::path canonical_root = fs::canonical(root, ec);
    if (ec) throw Error("Extensions directory unavailable: " + ec.message());
    if (!fs_guard::path_is_within(canonical, canonical_root)) {
        throw Error("Path is outside the allowed extensions directory");
    }
    // The folders from the data folder down are opened without following
    // links: a linked extensions folder resolves to a root that contains the
    // bundle, yet it is the user's folder, not ours.
    remove_below(app.paths().data_dir, fs::path("extensions") / canonical.lexically_relative(canonical_root),
                 RemoveFolders::WithContents, ec);
    if (ec) throw Error("Failed to remove extension bundle: " + ec.message());
}

}  // namespace zolvet::updates
