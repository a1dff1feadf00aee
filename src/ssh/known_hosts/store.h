// The per-account store of accepted SSH host keys (<account>/ssh/known_hosts.json)
// and the process-wide host-key generation map. Every function blocks on
// files; callers run them on the blocking pool or a worker thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.h"

namespace zolvet::lib {
class App;
}

namespace zolvet::ssh {

struct KnownHost {
    std::string host;  // normalised (normalize_host)
    std::uint16_t port = 0;
    std::string key_type;
    std::string fingerprint;
    std::uint64_t added_at_ms = 0;

    bool operator==(const KnownHost&) const = default;
};

Json known_host_json(const KnownHost& entry);

// The outcome of reading the store file.
struct StoreMissing {};
struct StoreHosts {
    std::vector<KnownHost> hosts;
};
struct StoreUnreadable {};
struct StoreNewer {
    std::uint64_t version = 0;
};
struct StoreIo {
    std::string error;
};
using StoreState = std::variant<StoreMissing, StoreHosts, StoreUnreadable, StoreNewer, StoreIo>;

// Trims Unicode white space, strips every leading "[" and trailing "]", and
// lower-cases ASCII letters.
std::string normalize_host(std::string_view host);
// normalize_host(host) + ":" + port.
std::string host_port_key(std::string_view host, std::uint16_t port);

// <current account>/ssh/known_hosts.json; throws the account folder's errors.
std::filesystem::path known_hosts_path(lib::App& app);

// The state the bytes of a store file describe (never StoreMissing/StoreIo).
StoreState parse_store_bytes(std::string_view bytes);
// Reads the file; takes no lock.
StoreState read_store_state(const std::filesystem::path& path);

// The saved keys for a check: missing, unreadable and newer files count as
// empty. Throws "cannot read known_hosts.json: ..." on an I/O failure.
std::vector<KnownHost> load_known_hosts(const std::filesystem::path& path);

struct SaveSaved {};
struct SaveConflict {
    KnownHost existing;
};
struct SaveFailed {
    std::string error;
};
using SaveOutcome = std::variant<SaveSaved, SaveConflict, SaveFailed>;
SaveOutcome save_known_host(const std::filesystem::path& path, const KnownHost& entry);

// True when an entry was removed; throws the store's error texts.
bool remove_known_host(const std::filesystem::path& path, std::string_view host, std::uint16_t port);

// Writes the whole list through a private temporary sibling and a rename.
// Throws "known_hosts_..." texts.
void write_known_hosts(const std::filesystem::path& path, const std::vector<KnownHost>& hosts);
// The file's exact bytes: two-space indentation, no final newline.
std::string encode_store(const std::vector<KnownHost>& hosts);

// The listing of ssh_known_hosts_list: sorted by host, then port.
std::vector<KnownHost> list_known_hosts(const std::filesystem::path& path);

// The host-key generation map: raised when a saved key is removed, so a
// session opened before the removal is not kept.
struct HostGeneration {
    std::string key;
    std::uint64_t generation = 0;
};
HostGeneration current_host_generation(std::string_view host, std::uint16_t port);
void bump_host_generation(const std::string& key);
// Runs `insert` under the generation map's lock when the key's generation
// still equals `generation`; false (and nothing run) otherwise.
template <class F>
bool with_generation_unchanged(const HostGeneration& read, F&& insert);

namespace detail {
class GenerationLock {
public:
    GenerationLock();
    ~GenerationLock();
    GenerationLock(const GenerationLock&) = delete;
    GenerationLock& operator=(const GenerationLock&) = delete;
    std::uint64_t generation_of(const std::string& key) const;
};
}  // namespace detail

template <class F>
bool with_generation_unchanged(const HostGeneration& read, F&& insert) {
    detail::GenerationLock lock;
    if (lock.generation_of(read.key) != read.generation) return false;
    std::forward<F>(insert)();
    return true;
}

}  // namespace zolvet::ssh
