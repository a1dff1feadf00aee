// zolvet-host: the core with the shell replaced by JSON lines on standard
// input and output. Used by end-to-end tests and benchmarks.
//   in:  {"id": <int>, "cmd": "<name>", "args": {...}}
//        {"shell": "<event>", ...}   platform events the desktop shell raises
//   out: {"id": <int>, "ok": <value>} | {"id": <int>, "err": <value>}
//        {"event": "<name>", "payload": <value>}
// Every call is answered once under its id, also when its arguments cannot
// be read; a line that is no JSON object is answered under the id null, and
// a shell line with members of the wrong kind raises "host:error".
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace zolvet::lib {

// Runs until end of input or SIGTERM; the calls still running then are
// cancelled and the process ends within two seconds.
// Answers the process exit status.
// `extra_setup`, when given, runs after the program's own commands are bound
// (benchmarks bind their probe commands there).
class App;
int run_headless_host(const std::vector<std::string>& args, const std::function<void(App&)>& extra_setup = {});

}  // namespace zolvet::lib
