// pidfd calls through syscall(2): bookworm's <sys/pidfd.h> declares them
// without C linkage, so C++ callers cannot link against glibc's versions.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zolvet::platform::linux_pidfd {

inline int open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

inline int send_signal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

}  // namespace zolvet::platform::linux_pidfd
