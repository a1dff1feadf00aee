#include "git/workers.h"

#include <git2.h>

#include <atomic>

namespace zolvet::git {

namespace {
std::atomic<bool> g_started{false};
}

boost::asio::thread_pool& git_workers() {
    // Stopped and joined at exit, when nothing posts to it any more.
    static boost::asio::thread_pool pool(kGitWorkerThreads);
    g_started.store(true);
    return pool;
}

namespace {
std::atomic<int> g_jobs{0};
}

LibGit2Use::LibGit2Use() {
    g_jobs.fetch_add(1);
    git_libgit2_init();
}
LibGit2Use::~LibGit2Use() {
    git_libgit2_shutdown();
    g_jobs.fetch_sub(1);
}

void stop_git_workers() {
    // libgit2 frees a thread's own state only when the thread ends while it
    // is still initialised, so the idle workers end first. A job still
    // waiting on a peer is left alone: the program ends without it.
    if (g_jobs.load() != 0) return;
    // Exit waits for nothing it does not need: without a git command there
    // are no workers to end.
    if (g_started.load()) {
        git_workers().stop();
        git_workers().join();
    }
    git_libgit2_shutdown();
}

}  // namespace zolvet::git
