/*
 * Hands the caller's registry to the registration functions for run configurations, metrics,
 * ports, previews and watchers, one after another, keeping no state of its own.
 */
#include "runner/commands.h"

#include "runner/config.h"
#include "runner/metrics.h"
#include "runner/ports.h"
#include "runner/previews.h"
#include "runner/watcher.h"

namespace zolvet::runner {

void register_runner_commands(lib::CommandRegistry& commands) {
    register_run_config_commands(commands);
    register_metrics_commands(commands);
    register_port_commands(commands);
    register_preview_commands(commands);
    register_watcher_commands(commands);
}

}  // namespace zolvet::runner
