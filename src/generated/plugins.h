// The shell's and plugins' commands as the web interface calls them
// ("plugin:<part>|<command>"), behind the admission check. Built: the
// file-system plugin's twelve granted commands, "plugin:resources|close"
// for its handles, and the application queries the page uses. Other admitted
// identifiers answer "Command <id> not found".
// Called on the thread that delivers calls; file-system work runs on the
// runtime's blocking pool.
#pragma once

#include "lib/app.h"
#include "lib/dispatcher.h"

namespace zolvet::generated {

// Registers the file-system plugin's states (FsScope over the application's
// local data folder, and its table of open handles).
void register_plugin_states(lib::App& app);

// For a name beginning "plugin:": admits it (window `call.window_label`,
// page local or not), runs it and answers the call exactly once; answers
// true. Answers false, leaving the call untouched, for any other name.
bool dispatch_plugin_call(lib::App& app, lib::Call& call, bool local_page = true);

// Everything a page's call needs: the admission check for every name, the
// plugin commands, then the program's own commands; unknown names answer
// "Command <name> not found". The call is answered exactly once.
void dispatch_interface_call(lib::App& app, lib::Call call, bool local_page);

}  // namespace zolvet::generated
