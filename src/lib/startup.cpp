// Start-up order shared by the desktop program and the headless host: the
// managed states, the setup work that needs no window, and the exit step.
#include "content_link/inbox.h"
#include "core/log.h"
#include "deep_link/router.h"
#include "generated/plugins.h"
#include "http/commands.h"
#include "lib/app.h"
#include "sync/boot.h"

namespace zolvet::lib {

void register_managed_states(App& app) {
    // Fixed order; each subsystem's state joins here when it lands.
    app.states().manage(std::make_shared<content_link::Inbox>());
    app.states().manage(std::make_shared<CloseToTray>());
    http::register_http_states(app);
    generated::register_plugin_states(app);
}

void setup_core(App& app) {
    auto boot = sync::init_sync_at_boot(app);
    log::info("zolvet::lib", "sync: opened {} at boot", sync::describe_boot_result(boot));
    // Content links are queued now; the other start links are emitted 800 ms
    // later, once the interface listens.
    deep_link::route_start_links(app);
}

void on_exit(App& app) { http::on_http_exit(app); }

}  // namespace zolvet::lib
