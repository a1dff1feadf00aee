// Ties a child's whole process tree to one object: ending it kills the child,
// every process of its session and every descendant found through parent
// links, also one that started a session of its own. The pseudo-terminal
// child is a subreaper, so an orphan (a double fork, setsid -f) is adopted by
// the root and stays reachable by parent links while the root lives. Ending is idempotent and
// the destructor ends what is still running. Any thread may call end().
#pragma once

#include <sys/types.h>

#include <atomic>
#include <vector>

namespace zolvet::platform {

class ProcessTreeJob {
public:
    // `root` must lead its own session (a child spawned on a pseudo-terminal).
    explicit ProcessTreeJob(pid_t root) : root_(root) {}
    ProcessTreeJob(const ProcessTreeJob&) = delete;
    ProcessTreeJob& operator=(const ProcessTreeJob&) = delete;
    ~ProcessTreeJob() { end(); }

    // Kills the tree with SIGKILL, scanning again until no live member is
    // left. Only the first call acts.
    void end();
    bool ended() const { return ended_.load(); }
    pid_t root() const { return root_; }

private:
    pid_t root_;
    std::atomic<bool> ended_{false};
};

// One scan of the tree of `root` and SIGKILL to every live member found,
// without waiting for them to go: a first blow for many trees at once, each
// then ended (and waited for) by its job.
void kill_process_tree_once(pid_t root);

// The live (not yet zombie) members of the tree of `root`: the processes of
// its session and the descendants of those and of `root`, by parent links.
std::vector<pid_t> collect_process_tree(pid_t root);

}  // namespace zolvet::platform
