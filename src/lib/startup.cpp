// Start-up order shared by the desktop program and the headless host: the
// managed states, the setup work that needs no window, and the exit step.
#include "content_link/inbox.h"
#include "core/log.h"
#include "http/commands.h"
#include "lib/app.h"
#include "sync/boot.h"

namespace zolvet::lib {

void register_managed_states(App& app) {
    // Fixed order; each subsystem's state joins here when it lands.
    app.states().manage(std::make_shared<content_link::Inbox>());
    app.states().manage(std::make_shared<CloseToTray>());
}

void setup_core(App& app) {
    auto boot = sync::init_sync_at_boot(app);
    log::info("zolvet::lib", "sync: opened {} at boot", sync::describe_boot_result(boot));
}

void on_exit(App& app) { http::on_http_exit(app); }

}  // namespace zolvet::lib
