// The one place that sets this process's signal dispositions and mask, for
// every program (Zolvet, zolvet-host, the bridge). A write past a file-size
// limit (ulimit -f) must fail like a full disk, with EFBIG, and a write to a
// closed pipe with EPIPE: neither may end the process. Programs we start get
// the defaults back, as a shell would give them. Called from main before any
// thread starts, except the child-side helpers.
#pragma once

#include <signal.h>

namespace zolvet {

// Ignores SIGPIPE and SIGXFSZ. Call first in main.
void ignore_write_signals() noexcept;

// Blocks SIGTERM and SIGINT in the calling thread (and every thread started
// after) and answers the set, for a signalfd to read them.
sigset_t block_stop_signals() noexcept;

// In a forked child before exec (the spawner's): every signal back to its
// default and none blocked. Async-signal-safe.
void restore_default_signals_in_child() noexcept;

}  // namespace zolvet
