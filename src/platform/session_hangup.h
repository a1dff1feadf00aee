// Hangs up the sessions of the program's terminals however the program
// ends, a kill -9 included. A closed terminal window hangs up only its
// shell, and a shell that does not pass that on (dash) leaves its background
// jobs running; a program that dies leaves them the same way. So a small
// watcher, started detached at the first add(), reads the sessions' ids from
// a socket that only this object holds; when that socket closes (the object
// goes, or the program dies) it sends SIGHUP and SIGCONT to every process
// still in one of the listed sessions, and ends. Any thread may call these.
#pragma once

#include <sys/types.h>

#include <mutex>

#include "core/unique_fd.h"

namespace zolvet::platform {

class SessionHangup {
public:
    SessionHangup() = default;
    SessionHangup(const SessionHangup&) = delete;
    SessionHangup& operator=(const SessionHangup&) = delete;

    // Lists the session led by `leader` (a child started on a terminal).
    // A watcher that cannot be started is logged; the terminal works on
    // without it.
    void add(pid_t leader);
    // Takes it off the list: call once its leader has ended, before it is
    // collected, so the id cannot belong to another session by then.
    void remove(pid_t leader);

private:
    void send(char change, pid_t leader);

    std::mutex mu_;  // guards channel_ and started_
    UniqueFd channel_;
    bool started_ = false;
};

}  // namespace zolvet::platform
