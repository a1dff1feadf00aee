// The desktop program: the same application object, start-up, setup step
// and command dispatcher as zolvet-host, under the GTK shell.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace zolvet::platform {
class GtkShell;
}

namespace zolvet::desktop {

struct DesktopTestHooks {
    // Runs on the main thread once "main" exists, before the setup step.
    std::function<void(platform::GtkShell&)> on_ready;
};

// Builds and runs the program; answers the process exit status.
int run_desktop(const std::vector<std::string>& args, const DesktopTestHooks* hooks = nullptr);

}  // namespace zolvet::desktop
