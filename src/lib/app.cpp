/*
 * Derives the application's folders from the environment and constructs the App, which is handed
 * its paths by the caller.
 */
#include "lib/app.h"

#include <cstdlib>

#include "core/app_identity.h"

namespace zolvet::lib {
namespace {

std::filesystem::path xdg_dir(const char* variable, const char* fallback_under_home) {
    const char* v = std::getenv(variable);
    // An empty or relative value is ignored: XDG_DATA_HOME=data still gives $HOME/.local/share.
    if (v && *v == '/') return v;
    const char* home = std::getenv("HOME");
    // With HOME unset or empty, the cache base becomes /.cache.
    return std::filesystem::path(home && *home ? home : "/") / fallback_under_home;
}

}  // namespace

AppPaths AppPaths::from_environment() {
    AppPaths p;
    p.data_dir = xdg_dir("XDG_DATA_HOME", ".local/share") / kAppIdentifier;
    p.config_dir = xdg_dir("XDG_CONFIG_HOME", ".config") / kAppIdentifier;
    p.cache_dir = xdg_dir("XDG_CACHE_HOME", ".cache") / kAppIdentifier;
    return p;
}

// `runtime` is kept by reference and must outlive the App.
App::App(Runtime& runtime, Emitter& emitter, AppPaths paths, platform::Shell* shell)
    : runtime_(runtime), emitter_(emitter), paths_(std::move(paths)), shell_(shell) {}

}  // namespace zolvet::lib
