#include "lib/app.h"

#include <cstdlib>

#include "content_link/inbox.h"
#include "core/app_identity.h"
#include "http/commands.h"

namespace zolvet::lib {
namespace {

std::filesystem::path xdg_dir(const char* variable, const char* fallback_under_home) {
    const char* v = std::getenv(variable);
    if (v && *v == '/') return v;
    const char* home = std::getenv("HOME");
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

App::App(Runtime& runtime, Emitter& emitter, AppPaths paths, platform::Shell* shell)
    : runtime_(runtime), emitter_(emitter), paths_(std::move(paths)), shell_(shell) {}

void register_managed_states(App& app) {
    // Fixed order; each subsystem's state joins here when it lands.
    app.states().manage(std::make_shared<content_link::Inbox>());
    app.states().manage(std::make_shared<CloseToTray>());
}

void setup_core(App&) {}

void on_exit(App& app) { http::on_http_exit(app); }

}  // namespace zolvet::lib
