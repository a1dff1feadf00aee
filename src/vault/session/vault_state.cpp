/*
 * Keeps the open key, its generation number and the parked changes in step. Installing or
 * forgetting a key empties the parked changes and raises the generation, so work that noted the
 * generation before giving up the lock learns from check_vault_generation that the session has
 * moved on. A parked change enters through put_prepared or park_rekey_change and leaves once
 * through take_prepared, and each of these first sweeps out what has expired. The free functions
 * on a session take no lock and rely on the caller's guard.
 */
#include "vault/session/vault_state.h"

#include <iterator>
#include <thread>

#include "vault/session/lock_hooks.h"

namespace zolvet::vault {

std::uint64_t unix_now_secs() {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    // Casting -1 to unsigned would give 18446744073709551615, and every parked change would then
    // count as expired.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

VaultClock VaultClock::system() {
    return {&unix_now_secs, [] { return std::chrono::steady_clock::now(); }};
}

// last_activity is declared before clock, so c.monotonic() is called before c is moved from.
// Reordering the two fields would call an emptied function.
VaultSession::VaultSession(VaultClock c) : last_activity(c.monotonic()), clock(std::move(c)) {}

VaultState::VaultState() : VaultState(VaultClock::system()) {}
VaultState::VaultState(VaultClock clock) : session_(std::string(kVaultStatePoisoned), std::move(clock)) {}

VaultState::Guard VaultState::lock() {
    // Counted before blocking, so let_waiters_in can see this caller. Arrived takes the count back
    // once the guard is built, and also when a poisoned session makes the lock throw.
    waiting_.fetch_add(1, std::memory_order_relaxed);
    struct Arrived {
        std::atomic<int>& waiting;
        ~Arrived() { waiting.fetch_sub(1, std::memory_order_relaxed); }
    } arrived{waiting_};
    return Guard(session_.lock());
}

// The caller must have given up its guard first, or the waiters cannot get in and the loop runs to
// the limit. Callers arriving meanwhile count too, so a steady stream of them is cut off only by
// the deadline.
void VaultState::let_waiters_in(std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (waiting_.load(std::memory_order_relaxed) > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

void install_data_key(VaultSession& session, SecretBytes key) {
    session.data_key = std::move(key);  // the old buffer is wiped by SecretBytes' move assignment
    session.prepared.clear();
    ++session.generation;
}

void forget_vault_key(VaultSession& session) {
    session.data_key.reset();
    session.prepared.clear();
    ++session.generation;
    session.lock_hooks_due = true;
}

void VaultState::Guard::release() noexcept {
    if (!inner_) return;
    // Read and cleared while the lock is still held, so one forget is answered by one release.
    // After the reset another thread may own the session, which is why only the local copy is
    // looked at. A moved-from guard holds nothing and has already returned.
    bool due = std::exchange((**inner_).lock_hooks_due, false);
    inner_.reset();  // the session's lock is free from here on
    if (due) run_vault_lock_hooks();
}

void check_vault_generation(const VaultSession& session, std::uint64_t expected) {
    // The counter only rises, so equality also catches a lock followed by a new unlock: 5 becomes
    // 6, then 7, although a key is present again.
    if (session.generation != expected) throw Error(std::string(kVaultLocked));
}

void prune_prepared_changes(VaultSession& session) {
    std::uint64_t now = session.clock.unix_secs();
    // A change parked at 1000 has the deadline 1600: it survives at 1599 and is gone at 1600.
    std::erase_if(session.prepared, [now](const auto& entry) { return entry.second.deadline <= now; });
}

void insert_prepared_change(VaultSession& session, std::string handle, PreparedChange change) {
    session.prepared.insert_or_assign(std::move(handle), std::move(change));
}

void put_prepared(VaultSession& session, std::string handle, PreparedChange change) {
    prune_prepared_changes(session);
    // A new RotateRecovery replaces an earlier RotateRecovery but leaves a parked SetMaster or
    // Rekey alone. Bootstrap changes live side by side, each under its own handle.
    if (change.kind != PreparedKind::Bootstrap) {
        PreparedKind kind = change.kind;
        std::erase_if(session.prepared, [kind](const auto& entry) { return entry.second.kind == kind; });
    }
    insert_prepared_change(session, std::move(handle), std::move(change));
}

void park_rekey_change(VaultSession& session, std::string handle, PreparedChange change) {
    prune_prepared_changes(session);
    std::erase_if(session.prepared, [](const auto& entry) { return entry.second.kind == PreparedKind::Rekey; });
    insert_prepared_change(session, std::move(handle), std::move(change));
}

PreparedChange take_prepared(VaultSession& session, std::string_view handle, PreparedKind kind) {
    prune_prepared_changes(session);
    auto it = session.prepared.find(handle);
    if (it == session.prepared.end()) throw Error(std::string(kHandleExpired));
    // Moved out before the erase, which destroys the entry. The kind is tested last, so a handle
    // is used up by its first take, whatever that take asked for.
    PreparedChange change = std::move(it->second);
    session.prepared.erase(it);
    if (change.kind != kind) throw Error(std::string(kHandleExpired));
    return change;
}

void cancel_prepared(VaultSession& session, std::string_view handle) {
    prune_prepared_changes(session);
    if (auto it = session.prepared.find(handle); it != session.prepared.end()) session.prepared.erase(it);
}

namespace {
PreparedChange new_change(const VaultClock& clock, PreparedKind kind, std::string vault_id, vault_core::VaultKdf kdf,
                          SecretBytes key, std::optional<Json> expected) {
    return PreparedChange{std::move(vault_id), std::move(kdf),          std::move(expected),
                          std::move(key),      clock.unix_secs() + kPreparedLifetimeSecs, kind};
}
}  // namespace

PreparedChange new_bootstrap_change(const VaultClock& clock, std::string vault_id, vault_core::VaultKdf kdf,
                                    SecretBytes key) {
    return new_change(clock, PreparedKind::Bootstrap, std::move(vault_id), std::move(kdf), std::move(key),
                      std::nullopt);
}

PreparedChange new_rekey_change(const VaultClock& clock, std::string vault_id, vault_core::VaultKdf kdf,
                                SecretBytes key, std::optional<Json> expected) {
    return new_change(clock, PreparedKind::Rekey, std::move(vault_id), std::move(kdf), std::move(key),
                      std::move(expected));
}

}  // namespace zolvet::vault
