// When an unlocked vault locks by itself: the idle check every 30 seconds
// and the operating system's screen-lock and suspend signals, gated by the
// device's settings. The services are owned by one managed state that
// on_exit stops, so the process exits at once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/lock_signal_source.h"
#include "vault/session/vault_state.h"

namespace zolvet::lib {
class App;
}
namespace zolvet::sync {
class SyncDb;
}

namespace zolvet::vault {

inline constexpr std::string_view kVaultLockedEvent = "vault:locked";
inline constexpr std::chrono::seconds kIdleCheckPeriod{30};

// One idle check under the session lock: locks an unlocked vault whose
// elapsed idle time (saturating at zero) reached its timeout. True when it
// locked here. A poisoned session is skipped silently.
bool lock_if_idle(VaultState& state);
// The same for the app's vault, then the info record and "vault:locked" {"reason":"idle"}.
void auto_lock_if_idle(lib::App& app);

// Locks the vault for a lock signal ("screen_lock", "suspend"): the info
// record and "vault:locked" only when it was unlocked. A poisoned session
// warns and changes nothing.
void lock_vault_now(lib::App& app, std::string_view reason);

struct LockTriggers {
    bool on_suspend = true;
    bool on_screen_lock = true;
};
// This device's lockOnSuspend / lockOnScreenLock; both true (with a
// warning) when the settings cannot be read. Takes only the database lock.
LockTriggers read_lock_triggers(sync::SyncDb& db);

// The handler and gate a signal passes through, set once.
class LockSignalRegistry {
public:
    using Handler = std::function<void(platform::LockSignal)>;
    using Gate = std::function<LockTriggers()>;

    // False (with the warning) when already set: the first pair stays.
    bool install(Handler handler, Gate gate);
    // Consults the gate and calls the handler; whatever either throws is
    // caught and warned, so the signal thread keeps running.
    void dispatch(platform::LockSignal signal) const noexcept;

private:
    mutable std::mutex mu_;
    Handler handler_;
    Gate gate_;
};

// The managed state owning the idle ticker and the signal source.
class VaultLockServices {
public:
    VaultLockServices();
    ~VaultLockServices();
    LockSignalRegistry& registry() { return registry_; }
    // Spawns the idle ticker (first check 30 s from now).
    void start_auto_lock(lib::App& app);
    // Installs the pair; only the first installation starts the signal source.
    void install_lock_signal_handlers(LockSignalRegistry::Handler handler, LockSignalRegistry::Gate gate);
    // Cancels the ticker and stops and joins the signal thread. Idempotent.
    void stop();

    struct Ticker;

private:
    LockSignalRegistry registry_;
    std::shared_ptr<Ticker> ticker_;
    std::unique_ptr<platform::LockSignalSource> source_;
};

// Start-up: the state, the ticker and the shell's handler and gate.
void start_vault_lock_services(lib::App& app);
void stop_vault_lock_services(lib::App& app);

}  // namespace zolvet::vault
