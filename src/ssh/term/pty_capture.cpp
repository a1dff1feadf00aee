/*
 * Keeps one process-wide capture factory behind a mutex; make_pty_capture copies it under the lock
 * and calls the copy outside it, so a factory may call set_pty_capture_factory without deadlock.
 */
#include "ssh/term/pty_capture.h"

#include <mutex>
#include <utility>

namespace zolvet::ssh {

namespace {

std::mutex g_factory_mutex;
PtyCaptureFactory g_factory;

}  // namespace

std::unique_ptr<PtyCapture> make_pty_capture(std::string_view marker) {
    PtyCaptureFactory factory;
    {
        std::lock_guard lock(g_factory_mutex);
        factory = g_factory;
    }
    return factory ? factory(marker) : nullptr;
}

void set_pty_capture_factory(PtyCaptureFactory factory) {
    std::lock_guard lock(g_factory_mutex);
    g_factory = std::move(factory);
}

}  // namespace zolvet::ssh
