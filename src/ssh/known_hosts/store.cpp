/*
 * Keeps accepted host keys in a versioned JSON file and counts per-host generations in memory.
 * File bytes pass through read_store_state and parse_store_bytes and come out as one StoreState.
 * load_known_hosts and list_known_hosts log an unusable file and answer with an empty list, while
 * save_known_host and remove_known_host start from load_for_update, which refuses a newer file,
 * and then hand the complete list to write_known_hosts. These four hold g_store_mu throughout; the
 * generation counters have a mutex of their own.
 */
#include "ssh/known_hosts/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/bounded_read.h"
#include "core/atomic_file.h"
#include "core/error.h"
#include "core/log.h"
#include "core/unique_fd.h"
#include "sync/db/paths.h"

namespace zolvet::ssh {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kVersion = 1;

// One counter names both temporary files and set-aside files, so no two
// names made by this process collide.
std::atomic<std::uint64_t> g_name_counter{0};
std::uint64_t next_name_number() { return g_name_counter.fetch_add(1); }

// Held while the file is read and rewritten; never poisoned: a failure
// inside leaves the file as the rename left it.
std::mutex g_store_mu;

std::mutex g_generation_mu;  // guards g_generations
std::map<std::string, std::uint64_t, std::less<>> g_generations;

std::uint64_t now_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Accepts a whole number from 0 to max, whether the JSON value holds it as signed or unsigned. The
// sign is tested before the cast, since -1 cast to 64 bits would become the largest value.
bool is_unsigned(const Json& v, std::uint64_t max) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= max;
    if (v.is_number_integer()) return v.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(v.get<std::int64_t>()) <= max;
    return false;
}

// Wants all five fields with the right types and ranges, and gives nullopt otherwise. Extra fields
// are ignored, so they are gone once the list is rewritten. The host is taken as the file spells
// it.
std::optional<KnownHost> read_entry(const Json& v) {
    if (!v.is_object()) return std::nullopt;
    auto host = v.find("host");
    auto port = v.find("port");
    auto key_type = v.find("keyType");
    auto fingerprint = v.find("fingerprint");
    auto added = v.find("addedAtMs");
    if (host == v.end() || port == v.end() || key_type == v.end() || fingerprint == v.end() || added == v.end()) {
        return std::nullopt;
    }
    if (!host->is_string() || !key_type->is_string() || !fingerprint->is_string()) return std::nullopt;
    if (!is_unsigned(*port, 65535) || !is_unsigned(*added, UINT64_MAX)) return std::nullopt;
    return KnownHost{host->get<std::string>(), static_cast<std::uint16_t>(port->get<std::uint64_t>()),
                     key_type->get<std::string>(), fingerprint->get<std::string>(), added->get<std::uint64_t>()};
}

std::string state_label(const StoreState& state) {
    if (const auto* newer = std::get_if<StoreNewer>(&state)) return fmt::format("Newer({})", newer->version);
    return "Unreadable";
}

void warn_not_usable(const fs::path& path, const StoreState& state) {
    log::warn("ssh", "ssh known_hosts: store at {} not usable ({})", path.string(), state_label(state));
}

bool is_missing_error(int err) { return err == ENOENT || err == ENOTDIR || err == ENXIO || err == ENODEV; }

// Gives the list an update starts from and may rename the file, so the caller must hold
// g_store_mu.
std::vector<KnownHost> load_for_update(const fs::path& path) {
    StoreState state = read_store_state(path);
    if (auto* hosts = std::get_if<StoreHosts>(&state)) return std::move(hosts->hosts);
    if (std::holds_alternative<StoreMissing>(state)) return {};
    if (const auto* io = std::get_if<StoreIo>(&state)) {
        // An empty list here would make the following rewrite replace the saved keys with the new
        // entry alone, so a failed read stops the update.
        throw Error(fmt::format("cannot read known_hosts.json ({}); nothing was changed", io->error));
    }
    if (const auto* newer = std::get_if<StoreNewer>(&state)) {
        throw Error(fmt::format(
            "known_hosts.json was written by a newer Zolvet (format v{}); this version will not overwrite it — update Zolvet",
            newer->version));
    }
    // Unreadable: kept beside the store under a unique name so nothing the
    // user had is lost, and the update starts afresh.
    std::string name = path.filename().string();
    if (name.empty()) name = "known_hosts.json";
    // At 5000 ms with counter 0 the name is known_hosts.json.broken-5000-0. The counter restarts
    // with the process, so the time tells runs apart.
    fs::path aside = path.parent_path() / fmt::format("{}.broken-{}-{}", name, now_ms(), next_name_number());
    std::error_code ec;
    fs::rename(path, aside, ec);
    if (ec) throw Error(fmt::format("known_hosts: cannot move unreadable store aside: {}", ec.message()));
    log::warn("ssh", "ssh known_hosts: unreadable store moved to {}", aside.string());
    return {};
}

}  // namespace

// The field names must match those read_entry looks up; a renamed one would make the next read
// treat the store as unreadable.
Json known_host_json(const KnownHost& entry) {
    Json out = Json::object();
    out["host"] = entry.host;
    out["port"] = entry.port;
    out["keyType"] = entry.key_type;
    out["fingerprint"] = entry.fingerprint;
    out["addedAtMs"] = entry.added_at_ms;
    return out;
}

// White space goes first, so that brackets behind it are found: " [Example.COM] " becomes
// "example.com". Space inside the brackets stays, as the trim is not repeated.
std::string normalize_host(std::string_view host) {
    auto is_space_at = [&](std::size_t at, std::size_t& len) {
        UChar32 c = 0;
        std::int32_t i = static_cast<std::int32_t>(at);
        // U8_NEXT moves i past one code point or a malformed sequence, and sets c negative for the
        // latter. So both loops advance, and malformed bytes count as text.
        U8_NEXT(reinterpret_cast<const std::uint8_t*>(host.data()), i, static_cast<std::int32_t>(host.size()), c);
        len = static_cast<std::size_t>(i) - at;
        return c >= 0 && u_isUWhiteSpace(c);
    };
    std::size_t begin = 0;
    std::size_t len = 0;
    while (begin < host.size() && is_space_at(begin, len)) begin += len;
    // Trailing white space: walk forward remembering where the last
    // non-space code point ended.
    std::size_t end = begin;
    // For "ab  " end becomes 1, then 2, and the two spaces leave it there. White space alone gives
    // an empty result.
    for (std::size_t at = begin; at < host.size(); at += len) {
        if (!is_space_at(at, len)) end = at + len;
    }
    std::string_view trimmed = host.substr(begin, end - begin);
    while (!trimmed.empty() && trimmed.front() == '[') trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == ']') trimmed.remove_suffix(1);
    std::string out(trimmed);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string host_port_key(std::string_view host, std::uint16_t port) {
    return fmt::format("{}:{}", normalize_host(host), port);
}

fs::path known_hosts_path(lib::App& app) { return sync::current_account_subdir(app, "ssh") / "known_hosts.json"; }

// Tries the full shape first, then the version alone. One bad entry makes a v 1 store unreadable
// as a whole; skipping it would let the next save drop it from the file silently.
StoreState parse_store_bytes(std::string_view bytes) {
    std::optional<Json> doc = try_parse_strict(bytes);
    if (doc && doc->is_object()) {
        auto v = doc->find("v");
        auto hosts = doc->find("hosts");
        if (v != doc->end() && hosts != doc->end() && is_unsigned(*v, UINT64_MAX) && hosts->is_array()) {
            std::vector<KnownHost> list;
            bool all_read = true;
            for (const Json& item : *hosts) {
                std::optional<KnownHost> entry = read_entry(item);
                if (!entry) {
                    all_read = false;
                    break;
                }
                list.push_back(std::move(*entry));
            }
            if (all_read) {
                // The list was readable, yet the version still decides: 1 gives the hosts, 0 is
                // refused, and 2 or more counts as newer, so that no update rewrites it as version
                // 1.
                std::uint64_t version = v->get<std::uint64_t>();
                if (version == kVersion) return StoreHosts{std::move(list)};
                if (version == 0) return StoreUnreadable{};
                return StoreNewer{version};
            }
        }
    }
    // Not a store of this shape: a newer format may have changed `hosts`,
    // so only its version is looked at.
    if (doc && doc->is_object()) {
        auto v = doc->find("v");
        // A v 3 file whose hosts is an object gives StoreNewer{3} here, while a v 1 file with a
        // broken entry falls through to unreadable.
        if (v != doc->end() && is_unsigned(*v, UINT64_MAX) && v->get<std::uint64_t>() >= 2) {
            return StoreNewer{v->get<std::uint64_t>()};
        }
    }
    return StoreUnreadable{};
}

StoreState read_store_state(const fs::path& path) {
    // A FIFO or a device there must not hold the connect that reads it.
    constexpr std::size_t kStoreReadLimit = 16 * 1024 * 1024;
    std::string bytes;
    try {
        bytes = read_bounded_file(path, kStoreReadLimit, FileLinks::Follow);
    } catch (const std::system_error& e) {
        if (e.code().category() == std::generic_category() && is_missing_error(e.code().value())) return StoreMissing{};
        return StoreIo{e.code().message()};
    }
    return parse_store_bytes(bytes);
}

std::vector<KnownHost> load_known_hosts(const fs::path& path) {
    // An update may have moved an unreadable file aside and not yet written the new one; the lock
    // keeps this read from falling into that gap.
    std::lock_guard<std::mutex> lock(g_store_mu);
    StoreState state = read_store_state(path);
    if (auto* hosts = std::get_if<StoreHosts>(&state)) return std::move(hosts->hosts);
    if (std::holds_alternative<StoreMissing>(state)) return {};
    if (const auto* io = std::get_if<StoreIo>(&state)) {
        throw Error(fmt::format("cannot read known_hosts.json: {}", io->error));
    }
    warn_not_usable(path, state);
    return {};
}

// Adds an entry but does not replace one: the same host and port with another key comes back as
// SaveConflict holding the saved entry. The host is compared as given, so the caller passes it
// normalised. Store errors become SaveFailed.
SaveOutcome save_known_host(const fs::path& path, const KnownHost& entry) {
    try {
        std::lock_guard<std::mutex> lock(g_store_mu);
        std::vector<KnownHost> hosts = load_for_update(path);
        for (const KnownHost& saved : hosts) {
            if (saved.host == entry.host && saved.port == entry.port) {
                // Saving a known key again writes nothing, and the stored added_at_ms stays that
                // of the first save.
                if (saved.key_type == entry.key_type && saved.fingerprint == entry.fingerprint) return SaveSaved{};
                return SaveConflict{saved};
            }
        }
        hosts.push_back(entry);
        write_known_hosts(path, hosts);
        return SaveSaved{};
    } catch (const Error& e) {
        return SaveFailed{e.text()};
    }
}

// Normalises the host itself, unlike save_known_host, and drops every match, duplicates included.
// The host's generation is not raised here; that takes a call to bump_host_generation.
bool remove_known_host(const fs::path& path, std::string_view host, std::uint16_t port) {
    std::string normalized = normalize_host(host);
    std::lock_guard<std::mutex> lock(g_store_mu);
    std::vector<KnownHost> hosts = load_for_update(path);
    auto gone = std::remove_if(hosts.begin(), hosts.end(),
                               [&](const KnownHost& h) { return h.host == normalized && h.port == port; });
    if (gone == hosts.end()) return false;
    hosts.erase(gone, hosts.end());
    write_known_hosts(path, hosts);
    return true;
}

std::string encode_store(const std::vector<KnownHost>& hosts) {
    Json doc = Json::object();
    doc["v"] = kVersion;
    // Set before the loop so that an empty list is written as [], the array parse_store_bytes
    // demands.
    doc["hosts"] = Json::array();
    for (const KnownHost& h : hosts) doc["hosts"].push_back(known_host_json(h));
    return doc.dump(2);
}

// Takes no lock: save_known_host and remove_known_host call it with g_store_mu held, and locking
// that mutex again would deadlock.
void write_known_hosts(const fs::path& path, const std::vector<KnownHost>& hosts) {
    fs::path parent = path.parent_path();
    if (parent.empty()) throw Error("known_hosts_no_parent");
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) throw Error(fmt::format("known_hosts_mkdir: {}", ec.message()));
    // Accepted keys are the user's own trust decisions: a private folder,
    // also when it was left with wider rights.
    ::chmod(parent.c_str(), 0700);
    // A write that ended between creating its temporary and renaming it
    // (the process died) leaves the temporary: the writer's first write into
    // the folder in a later run removes those of ended processes; the store
    // and set-aside ".broken-" files are never touched.
    std::string bytes;
    try {
        bytes = encode_store(hosts);
    } catch (const std::exception& e) {
        throw Error(fmt::format("known_hosts_encode: {}", e.what()));
    }
    // Flushed before the rename: after a crash the old store or the new one
    // is found, never half of either.
    std::optional<AtomicFile> out;
    try {
        out.emplace(path, 0600);
        out->write(bytes);
    } catch (const std::system_error& e) {
        throw Error(fmt::format("known_hosts_write: {}", std::strerror(e.code().value())));
    }
    try {
        out->commit();
    } catch (const AtomicFileRenameError& e) {
        throw Error(fmt::format("known_hosts_rename: {}", std::strerror(e.code().value())));
    } catch (const std::system_error& e) {
        throw Error(fmt::format("known_hosts_write: {}", std::strerror(e.code().value())));
    }
}

std::vector<KnownHost> list_known_hosts(const fs::path& path) {
    std::lock_guard<std::mutex> lock(g_store_mu);
    StoreState state = read_store_state(path);
    if (const auto* io = std::get_if<StoreIo>(&state)) {
        throw Error(fmt::format("cannot read known_hosts.json: {}", io->error));
    }
    std::vector<KnownHost> hosts;
    if (auto* list = std::get_if<StoreHosts>(&state)) {
        hosts = std::move(list->hosts);
    } else if (!std::holds_alternative<StoreMissing>(state)) {
        warn_not_usable(path, state);
    }
    // Ports compare as numbers, so 443 comes before 2222; entries equal in both keep their file
    // order.
    std::stable_sort(hosts.begin(), hosts.end(), [](const KnownHost& a, const KnownHost& b) {
        if (a.host != b.host) return a.host < b.host;
        return a.port < b.port;
    });
    return hosts;
}

HostGeneration current_host_generation(std::string_view host, std::uint16_t port) {
    HostGeneration out{host_port_key(host, port), 0};
    std::lock_guard<std::mutex> lock(g_generation_mu);
    auto it = g_generations.find(out.key);
    if (it != g_generations.end()) out.generation = it->second;
    return out;
}

// The key must be in host_port_key form. An absent key counts as 0, so the first raise gives 1 and
// a snapshot that read 0 no longer matches.
void bump_host_generation(const std::string& key) {
    std::lock_guard<std::mutex> lock(g_generation_mu);
    ++g_generations[key];
}

namespace detail {
// Holds the map's mutex for the object's lifetime, so the comparison and the insert in
// with_generation_unchanged form one step. The insert must not call current_host_generation or
// bump_host_generation: the mutex is not recursive.
GenerationLock::GenerationLock() { g_generation_mu.lock(); }
GenerationLock::~GenerationLock() { g_generation_mu.unlock(); }
std::uint64_t GenerationLock::generation_of(const std::string& key) const {
    auto it = g_generations.find(key);
    return it == g_generations.end() ? 0 : it->second;
}
}  // namespace detail

}  // namespace zolvet::ssh
