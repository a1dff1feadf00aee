#include "sync/db/sync_db.h"

#include <thread>

#include "lib/app.h"

namespace zolvet::sync {

std::string target_text(const SyncTarget& target) { return target ? *target : std::string(kLocalTarget); }

SyncTarget target_from_text(std::string_view text) {
    if (text == kLocalTarget) return std::nullopt;
    return std::string(text);
}

SyncDb::SyncDb() : slot_(std::string(kSyncDbLockPoisoned)), key_(std::string(kKeyLockPoisoned)) {}

SyncDb::SyncDb(SyncDbState state)
    : slot_(std::string(kSyncDbLockPoisoned), std::move(state)), key_(std::string(kKeyLockPoisoned)) {}

void SyncDb::wipe_key() noexcept {
    if (key_.is_poisoned()) return;
    try {
        auto key = key_.lock();
        // SecretBytes overwrites its bytes with zeros when released.
        key->reset();
    } catch (const Error&) {
        // Poisoned between the check and the lock: leave it as it is.
    }
}

void SyncDb::let_waiters_in(std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (waiting_.load(std::memory_order_relaxed) > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

std::optional<SyncTarget> current_sync_target(SyncDb& db) {
    auto guard = db.slot().lock();
    if (!guard->has_value()) return std::nullopt;
    return (*guard)->target;
}

std::optional<std::string> current_sync_account(SyncDb& db) noexcept {
    try {
        auto target = current_sync_target(db);
        if (target && *target) return **target;
    } catch (const Error&) {
        // A poisoned lock counts as no account, like an unconfigured slot.
    }
    return std::nullopt;
}

SyncLocation current_sync_location(SyncDb& db) {
    auto guard = db.slot().lock();
    if (!guard->has_value()) detail::refuse(guard, kSyncDbUnavailable);
    return SyncLocation{(*guard)->target, (*guard)->db_path};
}

SyncDb& sync_db_of(lib::App& app) {
    auto db = app.state<SyncDb>();
    if (!db) throw Error(std::string(kSyncDbNotManaged));
    return *db;
}

}  // namespace zolvet::sync
