// The operating system's session-lock and suspend signals. A source runs its
// own thread and calls `on_signal` on it for each screen lock or suspend;
// unlocks, resumes and false values are never reported.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

namespace zolvet::platform {

enum class LockSignal { ScreenLock, Suspend };

constexpr std::string_view lock_signal_text(LockSignal signal) {
    return signal == LockSignal::ScreenLock ? "screen_lock" : "suspend";
}

class LockSignalSource {
public:
    virtual ~LockSignalSource() = default;
    // Ends the thread and waits for it a bounded time (a thread stuck in a
    // call to a frozen bus is left to the process end). Idempotent.
    virtual void stop() = 0;
};

// Starts the thread "vault-lock-signals". Never fails: without a bus or a
// session manager it writes one warning and reports nothing.
std::unique_ptr<LockSignalSource> start_lock_signal_source(std::function<void(LockSignal)> on_signal);

}  // namespace zolvet::platform
