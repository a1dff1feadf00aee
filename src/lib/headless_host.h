// zolvet-host: the core with the shell replaced by JSON lines on standard
// input and output. Used by end-to-end tests and benchmarks.
//   in:  {"id": <int>, "cmd": "<name>", "args": {...}}
//        {"shell": "<event>", ...}   platform events the desktop shell raises
//   out: {"id": <int>, "ok": <value>} | {"id": <int>, "err": <value>}
//        {"event": "<name>", "payload": <value>}
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace zolvet::lib {

// Runs until end of input (after the running tasks finish) or SIGTERM.
// Answers the process exit status.
// `extra_setup`, when given, runs after the program's own commands are bound
// (benchmarks bind their probe commands there).
class App;
int run_headless_host(const std::vector<std::string>& args, const std::function<void(App&)>& extra_setup = {});

}  // namespace zolvet::lib
