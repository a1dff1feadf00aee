#include "vault/session/lock_hooks.h"

#include <mutex>
#include <utility>
#include <vector>

#include "core/log.h"

namespace zolvet::vault {
namespace {

struct Hooks {
    std::mutex mu;  // guards entries
    std::vector<std::pair<std::string, VaultLockHook>> entries;
};

Hooks& hooks() {
    static Hooks* h = new Hooks();
    return *h;
}

}  // namespace

void add_vault_lock_hook(std::string_view name, VaultLockHook hook) {
    Hooks& h = hooks();
    std::lock_guard lock(h.mu);
    for (auto& [existing, entry] : h.entries) {
        if (existing == name) {
            entry = std::move(hook);
            return;
        }
    }
    h.entries.emplace_back(std::string(name), std::move(hook));
}

void run_vault_lock_hooks() noexcept {
    std::vector<std::pair<std::string, VaultLockHook>> run;
    {
        Hooks& h = hooks();
        std::lock_guard lock(h.mu);
        run = h.entries;
    }
    for (auto& [name, hook] : run) {
        try {
            if (hook) hook();
        } catch (const std::exception& e) {
            log::warn("zolvet::vault", "vault: the lock step of {} failed: {}", name, e.what());
        } catch (...) {
            // Runs from a guard's release, possibly while unwinding: one
            // family's fault must not keep the others open or end the process.
            log::warn("zolvet::vault", "vault: the lock step of {} failed", name);
        }
    }
}

}  // namespace zolvet::vault
