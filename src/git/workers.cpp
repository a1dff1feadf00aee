#include "git/workers.h"

#include <git2.h>

namespace zolvet::git {

boost::asio::thread_pool& git_workers() {
    // Stopped and joined at exit, when nothing posts to it any more.
    static boost::asio::thread_pool pool(kGitWorkerThreads);
    return pool;
}

LibGit2Use::LibGit2Use() { git_libgit2_init(); }
LibGit2Use::~LibGit2Use() { git_libgit2_shutdown(); }

}  // namespace zolvet::git
