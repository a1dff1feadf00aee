// Running transfers (downloads and uploads) by the interface's transfer id,
// their cancel flag, and the progress context each transfer job fills.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/async_lock.h"
#include "core/json.h"

namespace zolvet::ftp {

struct ChunkedUpload;

struct TransferState {
    TransferState();
    ~TransferState();
    // Set by a cancel (or at exit); never set back. The copy loops read it
    // before every read and every write.
    std::atomic<bool> canceled{false};
    // The chunked upload still being received. Reached only under
    // `slot_lock`, which a chunk holds across its write; `slot_poisoned`
    // is set when an unexpected fault left the slot half changed.
    AsyncLock slot_lock;
    std::atomic<bool> slot_poisoned{false};
    std::unique_ptr<ChunkedUpload> pending;  // guarded by slot_lock
};
using TransferHandle = std::shared_ptr<TransferState>;

class TransferRegistry {
public:
    static TransferRegistry& instance();

    // Test and insert are one step under the shard's write lock; throws
    // "transfer id already active: <id>" when the id is taken.
    TransferHandle register_transfer(const std::string& transfer_id);
    std::optional<TransferHandle> find(std::string_view transfer_id) const;
    void remove(std::string_view transfer_id);
    std::vector<TransferHandle> snapshot() const;
    std::vector<std::pair<std::string, TransferHandle>> entries() const;

private:
    TransferRegistry() = default;
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    struct Shard {
        mutable std::shared_mutex mu;  // guards map
        std::unordered_map<std::string, TransferHandle, Hash, std::equal_to<>> map;
    };
    static constexpr std::size_t kShardCount = 16;
    Shard& shard_for(std::string_view id) const { return shards_[Hash{}(id) % kShardCount]; }
    mutable std::array<Shard, kShardCount> shards_;
};

using TransferClock = std::chrono::steady_clock;

struct TransferProgress {
    // Delivers one "ftp:transfer_progress" payload; a failure is ignored.
    std::function<void(const Json&)> emit;
    std::string transfer_id;
    std::string conn_id;
    std::string name;
    std::string kind;  // "upload" or "download"
    std::uint64_t total = 0;
    std::uint64_t transferred = 0;
    TransferClock::time_point last_event{};
};

// The payload's nine keys, in the order the interface reads them.
Json transfer_progress_payload(const TransferProgress& progress, bool done, const std::optional<std::string>& error,
                               bool canceled);
void emit_transfer_progress(TransferProgress& progress, bool done, const std::optional<std::string>& error,
                            bool canceled);

// The last path component, separators "/" and "\" alike, trailing ones
// dropped; a path of nothing but separators (or empty) stays as it is.
std::string transfer_display_name(std::string_view path);

// Sets every running transfer's cancel flag (program exit).
void cancel_all_transfers();

}  // namespace zolvet::ftp
