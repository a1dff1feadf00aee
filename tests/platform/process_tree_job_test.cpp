// The tree kill against real processes: a shell with a child, and a
// grandchild that left for a session of its own.
#include "platform/process_tree_job.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "platform/pty.h"
#include "platform/pty_test_util.h"

namespace zolvet::platform {
namespace {

using test::is_running;
using test::read_until;
using test::session_of;

TEST(ProcessTreeJob, EndKillsChildrenAndAGrandchildInItsOwnSession) {
    PtyPair pair = open_pty({});
    PtyCommand command{"/bin/sh",
                       {"-c", "sleep 300 & sh -c 'setsid sleep 301 & wait' & sleep 0.2; echo tree-ready; wait"},
                       {},
                       std::nullopt};
    Child child = spawn_on_pty(command, pair.slave.get());
    pair.slave.reset();
    ASSERT_NE(read_until(*pair.master, "tree-ready").find("tree-ready"), std::string::npos);

    std::vector<pid_t> tree = collect_process_tree(child.pid());
    ASSERT_GE(tree.size(), 4u);  // sh, sleep 300, the inner sh, the setsid sleep
    EXPECT_TRUE(std::any_of(tree.begin(), tree.end(), [&](pid_t p) { return session_of(p) != child.pid(); }))
        << "the grandchild that started its own session must be part of the tree";

    ProcessTreeJob job(child.pid());
    job.end();
    auto exit = child.wait();
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->signal, SIGKILL);
    for (pid_t p : tree) EXPECT_FALSE(is_running(p)) << "pid " << p << " survived";
    EXPECT_TRUE(collect_process_tree(child.pid()).empty());
    job.end();  // a second end does nothing
    EXPECT_TRUE(job.ended());
}

// The exit gives every terminal's tree this first blow before waiting for
// any of them, so one scan must reach the whole tree.
TEST(ProcessTreeJob, OneKillRoundReachesEveryMember) {
    PtyPair pair = open_pty({});
    PtyCommand command{"/bin/sh",
                       {"-c", "sleep 300 & sh -c 'setsid sleep 301 & wait' & sleep 0.2; echo tree-ready; wait"},
                       {},
                       std::nullopt};
    Child child = spawn_on_pty(command, pair.slave.get());
    pair.slave.reset();
    ASSERT_NE(read_until(*pair.master, "tree-ready").find("tree-ready"), std::string::npos);
    std::vector<pid_t> tree = collect_process_tree(child.pid());
    ASSERT_GE(tree.size(), 4u);

    kill_process_tree_once(child.pid());
    auto exit = child.wait();
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->signal, SIGKILL);
    for (pid_t p : tree) {
        // Killed already; an orphan is reaped by init in its own time.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (is_running(p) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_FALSE(is_running(p)) << "pid " << p << " survived";
    }
}

}  // namespace
}  // namespace zolvet::platform
