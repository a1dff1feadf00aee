// VaultState: the vault session of the process. The open data key (present
// means unlocked), a generation counter that every key install and every
// forget raise, the last activity and the idle lock timeout, and the key
// material that master-password flows park between prepare and commit.
// Created locked at start-up, registered as a managed state, shared by the
// vault commands (blocking pool), the idle lock and the lock signals.
//
// One lock guards all of it. Lock order: this lock first, the
// account-database lock second; never the other way round.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/error.h"
#include "core/json.h"
#include "core/poison.h"
#include "core/secret_bytes.h"
#include "vault/crypto/keyblock.h"

namespace zolvet::vault {

inline constexpr std::string_view kVaultStatePoisoned = "vault state poisoned";
inline constexpr std::string_view kVaultLocked = "vault_locked";
inline constexpr std::string_view kHandleExpired = "handle_expired";
// A prepared change is void this many seconds after it was parked.
inline constexpr std::uint64_t kPreparedLifetimeSecs = 600;
inline constexpr std::chrono::seconds kDefaultLockTimeout{3600};

// Which flow parked a change; the stored numbers are the kinds' order.
enum class PreparedKind : std::uint8_t {
    SetMaster = 0,       // master-password prepare: one at a time
    RotateRecovery = 1,  // recovery rotation: one at a time
    Bootstrap = 2,       // first set-up: any number
    Rekey = 3,           // re-key prepare: one at a time
};

struct PreparedChange {
    std::string vault_id;
    vault_core::VaultKdf kdf;           // the key block the commit stores
    std::optional<Json> expected_kdf;   // the stored block at prepare time (RotateRecovery, Rekey)
    SecretBytes key;                    // the data key the new block wraps; wiped when dropped
    std::uint64_t deadline = 0;         // unix seconds; void once the clock reaches it
    PreparedKind kind = PreparedKind::Bootstrap;
};

// The clocks the session reads; tests inject their own.
struct VaultClock {
    std::function<std::uint64_t()> unix_secs;  // wall clock, 0 before 1970
    std::function<std::chrono::steady_clock::time_point()> monotonic;
    static VaultClock system();
};

// Whole seconds since the Unix epoch; 0 when the clock reads before 1970.
std::uint64_t unix_now_secs();

// The fields, read and changed only through a guard of VaultState.
struct VaultSession {
    explicit VaultSession(VaultClock clock);

    std::chrono::steady_clock::time_point last_activity;
    std::optional<std::chrono::nanoseconds> lock_timeout = kDefaultLockTimeout;  // none: never
    std::map<std::string, PreparedChange, std::less<>> prepared;
    std::uint64_t generation = 0;
    std::optional<SecretBytes> data_key;
    VaultClock clock;
    // Set by forget_vault_key: the guard releasing the session runs the lock
    // hooks (lock_hooks.h) once the lock is free.
    bool lock_hooks_due = false;

    bool unlocked() const { return data_key.has_value(); }
    void note_activity() { last_activity = clock.monotonic(); }
};

class VaultState {
public:
    VaultState();
    explicit VaultState(VaultClock clock);
    VaultState(const VaultState&) = delete;
    VaultState& operator=(const VaultState&) = delete;

    // Holds the session. Released after a forget_vault_key, it runs the
    // lock hooks once the session's lock is free: whatever road locked the
    // vault, what was opened with its secrets ends with it.
    class Guard {
    public:
        explicit Guard(Poisonable<VaultSession>::Guard inner) : inner_(std::move(inner)) {}
        Guard(Guard&& other) noexcept : inner_(std::exchange(other.inner_, std::nullopt)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                inner_ = std::exchange(other.inner_, std::nullopt);
            }
            return *this;
        }
        ~Guard() { release(); }
        VaultSession& operator*() const { return **inner_; }
        VaultSession* operator->() const { return &**inner_; }

    private:
        void release() noexcept;
        std::optional<Poisonable<VaultSession>::Guard> inner_;
    };
    // Throws Error "vault state poisoned" once a holder failed abnormally.
    Guard lock();
    // nullopt while another task holds the session; never waits.
    std::optional<Guard> try_lock() {
        std::optional<Poisonable<VaultSession>::Guard> inner = session_.try_lock();
        if (!inner) return std::nullopt;
        return Guard(std::move(*inner));
    }
    bool is_poisoned() const { return session_.is_poisoned(); }
    void poison_for_test() { session_.poison_for_test(); }
    // For a holder that works in slices: between two, waits (up to `limit`)
    // until the callers of lock() waiting now have had the session.
    void let_waiters_in(std::chrono::milliseconds limit = std::chrono::milliseconds(500)) const;

private:
    Poisonable<VaultSession> session_;
    std::atomic<int> waiting_{0};  // callers inside lock()
};

// Runs fn(VaultSession&) under the lock and answers what it answers. An Error
// from fn is an ordinary answer: the lock is released first and stays usable.
// Any other exception leaves through the guard and poisons the state.
template <class F>
auto with_vault_state(VaultState& state, F&& fn) -> std::invoke_result_t<F&, VaultSession&> {
    auto guard = state.lock();
    std::exception_ptr failure;
    try {
        return fn(*guard);
    } catch (const Error&) {
        failure = std::current_exception();
    }
    { auto released = std::move(guard); }
    std::rethrow_exception(failure);
}

// All under the caller's guard.
// Replaces the key (the old one wiped), drops every prepared change, +1 generation.
void install_data_key(VaultSession& session, SecretBytes key);
// Wipes and drops the key when held, drops every prepared change, +1
// generation even when no key was held. The guard's release then runs the
// lock hooks: the one lock step of every road.
void forget_vault_key(VaultSession& session);
// Throws "vault_locked" unless the generation still equals `expected`.
void check_vault_generation(const VaultSession& session, std::uint64_t expected);
// Drops the changes whose deadline is at or before now.
void prune_prepared_changes(VaultSession& session);
// Stores the change; one already under the handle is dropped.
void insert_prepared_change(VaultSession& session, std::string handle, PreparedChange change);
// Prunes, then drops the other changes of the same one-at-a-time kind (every
// kind but Bootstrap), then stores the change.
void put_prepared(VaultSession& session, std::string handle, PreparedChange change);
// Prunes, drops every Rekey change, then stores the change.
void park_rekey_change(VaultSession& session, std::string handle, PreparedChange change);
// Prunes, removes the change under the handle and answers it when it is of
// `kind`. Throws "handle_expired" when there is none, and when it is of
// another kind (the change is then dropped all the same).
PreparedChange take_prepared(VaultSession& session, std::string_view handle, PreparedKind kind);
// Prunes, then drops the change under the handle when there is one.
void cancel_prepared(VaultSession& session, std::string_view handle);

// A change of kind Bootstrap / Rekey with the deadline now + 600 s (by the
// session's clock). Takes no lock; stores nothing.
PreparedChange new_bootstrap_change(const VaultClock& clock, std::string vault_id, vault_core::VaultKdf kdf,
                                    SecretBytes key);
PreparedChange new_rekey_change(const VaultClock& clock, std::string vault_id, vault_core::VaultKdf kdf,
                                SecretBytes key, std::optional<Json> expected);

}  // namespace zolvet::vault
