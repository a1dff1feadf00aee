/*
 * Keeps the running transfers in a table split into shards, each with its own lock, and builds and
 * sends their progress events. An id is taken by register_transfer and stays taken until remove.
 * Lookups hand out shared handles, so a state outlives its entry while a caller still holds it.
 * Cancelling only sets a flag in that shared state.
 */
#include "ftp/transfers/registry.h"

#include <mutex>

#include "core/error.h"
#include "ftp/transfers/chunked.h"

namespace zolvet::ftp {

// Defined here rather than in the header, where ChunkedUpload is only declared: destroying the
// unique_ptr to it needs the complete type.
TransferState::TransferState() = default;
TransferState::~TransferState() = default;

TransferRegistry& TransferRegistry::instance() {
    static TransferRegistry registry;
    return registry;
}

TransferHandle TransferRegistry::register_transfer(const std::string& transfer_id) {
    Shard& shard = shard_for(transfer_id);
    std::unique_lock lock(shard.mu);
    // A taken id leaves the existing entry untouched, and the new state is allocated only once the
    // insert succeeded.
    auto [it, inserted] = shard.map.try_emplace(transfer_id, nullptr);
    if (!inserted) throw Error("transfer id already active: " + transfer_id);
    it->second = std::make_shared<TransferState>();
    return it->second;
}

std::optional<TransferHandle> TransferRegistry::find(std::string_view transfer_id) const {
    Shard& shard = shard_for(transfer_id);
    std::shared_lock lock(shard.mu);
    auto it = shard.map.find(transfer_id);
    if (it == shard.map.end()) return std::nullopt;
    // The handle is copied before the lock is released, so a concurrent remove cannot free the
    // state under the caller.
    return it->second;
}

void TransferRegistry::remove(std::string_view transfer_id) {
    Shard& shard = shard_for(transfer_id);
    std::unique_lock lock(shard.mu);
    auto it = shard.map.find(transfer_id);
    if (it != shard.map.end()) shard.map.erase(it);
}

std::vector<TransferHandle> TransferRegistry::snapshot() const {
    std::vector<TransferHandle> out;
    // Shards are locked one after another, so a transfer registered in a shard already visited is
    // missed.
    for (Shard& shard : shards_) {
        std::shared_lock lock(shard.mu);
        for (const auto& [id, state] : shard.map) out.push_back(state);
    }
    return out;
}

std::vector<std::pair<std::string, TransferHandle>> TransferRegistry::entries() const {
    std::vector<std::pair<std::string, TransferHandle>> out;
    for (Shard& shard : shards_) {
        std::shared_lock lock(shard.mu);
        for (const auto& [id, state] : shard.map) out.emplace_back(id, state);
    }
    return out;
}

Json transfer_progress_payload(const TransferProgress& progress, bool done, const std::optional<std::string>& error,
                               bool canceled) {
    Json payload = Json::object();
    payload["transferId"] = progress.transfer_id;
    payload["connId"] = progress.conn_id;
    payload["kind"] = progress.kind;
    payload["name"] = progress.name;
    payload["transferred"] = progress.transferred;
    payload["total"] = progress.total;
    payload["done"] = done;
    payload["error"] = error ? Json(*error) : Json(nullptr);
    payload["canceled"] = canceled;
    return payload;
}

void emit_transfer_progress(TransferProgress& progress, bool done, const std::optional<std::string>& error,
                            bool canceled) {
    if (!progress.emit) return;
    try {
        progress.emit(transfer_progress_payload(progress, done, error, canceled));
    } catch (const std::exception&) {
        // An event that cannot be delivered does not change the transfer.
    }
}

std::string transfer_display_name(std::string_view path) {
    std::string_view rest = path;
    while (!rest.empty() && (rest.back() == '/' || rest.back() == '\\')) rest.remove_suffix(1);
    if (rest.empty()) return std::string(path);
    // "/a/b/" has become "/a/b" here; the cut is at 2, which leaves "b".
    std::size_t cut = rest.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? rest : rest.substr(cut + 1));
}

void cancel_all_transfers() {
    // The flags are set on copied handles, with no shard lock held.
    for (const TransferHandle& state : TransferRegistry::instance().snapshot()) state->canceled.store(true);
}

}  // namespace zolvet::ftp
