/*
 * Hands a path to xdg-open, either watching it for a limited time or not at all. open_folder
 * starts the launcher, gives the child to a reaper and waits for its end: a failure within the
 * wait is thrown, a later one is only logged. The caller and the reaper's callback share a
 * LauncherEnd, whose mutex decides which of them reports.
 */
#include "platform/open_folder.h"

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/error.h"
#include "core/log.h"
#include "platform/spawn.h"

namespace zolvet::platform {
namespace {

constexpr std::string_view kLog = "zolvet::platform::open_folder";
constexpr std::string_view kLauncher = "xdg-open";

SpawnSpec launcher_for(const std::filesystem::path& path) {
    SpawnSpec spec;
    spec.program = std::string(kLauncher);
    spec.args = {path.string()};
    return spec;
}

// The launcher's failure to start, as the system words it.
std::string start_failure(const SpawnError& e) { return std::strerror(e.error()); }

// Nothing returned means success. The signal is tested before the code, so a launcher ended by
// signal 15 is reported as such whatever its code holds.
std::optional<std::string> failure_of(const std::optional<ChildExit>& exit) {
    if (!exit) return fmt::format("{}: its end could not be read", kLauncher);
    if (exit->signal != 0) return fmt::format("{} was ended by signal {}", kLauncher, exit->signal);
    if (exit->code != 0) return fmt::format("{} exited with status {}", kLauncher, exit->code);
    return std::nullopt;
}

// The launcher's end, handed from the reaper to the waiting caller.
struct LauncherEnd {
    std::mutex mu;  // guards exit and waiting
    std::condition_variable ended;
    // The outer optional is filled once the callback has run; the inner one is empty if the
    // child's end could not be read.
    std::optional<std::optional<ChildExit>> exit;
    bool waiting = true;
};

}  // namespace

void open_folder(const std::filesystem::path& folder, boost::asio::any_io_executor reaper,
                 std::chrono::milliseconds wait) {
    std::optional<Child> child;
    try {
        child.emplace(spawn(launcher_for(folder)));
    } catch (const SpawnError& e) {
        throw Error(fmt::format("{}: {}", kLauncher, start_failure(e)));
    }
    // Shared with the callback, which may run after open_folder has returned.
    auto end = std::make_shared<LauncherEnd>();
    reap_when_ended(std::move(reaper), std::move(*child), [end, folder](std::optional<ChildExit> exit) {
        std::optional<std::string> late_failure;
        {
            std::lock_guard<std::mutex> lock(end->mu);
            if (!end->waiting) late_failure = failure_of(exit);
            end->exit.emplace(exit);
        }
        end->ended.notify_all();
        if (late_failure) log::warn(kLog, "opening {} failed late: {}", folder.string(), *late_failure);
    });
    std::unique_lock<std::mutex> lock(end->mu);
    // The callback has to run on another thread, since this one blocks here. The lock is held
    // again after the wait, so clearing waiting and looking at exit are one step to the callback,
    // and a failure is not reported twice.
    end->ended.wait_for(lock, wait, [&] { return end->exit.has_value(); });
    end->waiting = false;
    if (!end->exit) {
        // Still running: the launcher has the folder, or is the file manager
        // itself. Its end is collected later without anyone waiting.
        log::info(kLog, "{} for {} still runs after {} ms; taken as handed over", kLauncher, folder.string(),
                  wait.count());
        return;
    }
    if (std::optional<std::string> failure = failure_of(*end->exit)) throw Error(*failure);
}

// Only a failure to start is thrown; the launcher's exit status is not looked at.
void open_with_default_program(const std::filesystem::path& path) {
    try {
        spawn_detached(launcher_for(path));
    } catch (const SpawnError& e) {
        throw Error(start_failure(e));
    }
}

}  // namespace zolvet::platform
