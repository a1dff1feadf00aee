/*
 * Sets signal dispositions and the mask through POSIX calls, and undoes both for a child.
 */
#include "core/process_signals.h"

#include <pthread.h>

namespace zolvet {

void ignore_write_signals() noexcept {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
    ::sigaction(SIGXFSZ, &ignore, nullptr);
}

sigset_t block_stop_signals() noexcept {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

// An exec keeps ignored signals and the mask, so the new program would otherwise inherit both.
void restore_default_signals_in_child() noexcept {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // The calls for SIGKILL and SIGSTOP fail, and that is ignored.
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace zolvet
