// The hang-up of terminal sessions when their owner goes without ending them.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <optional>
#include <thread>
#include <string>

#include "platform/pty.h"
#include "platform/pty_test_util.h"
#include "platform/session_hangup.h"

namespace zolvet::platform {
namespace {

// dash passes no hang-up on to its jobs: only the watcher can end this one.
TEST(SessionHangup, EndsTheBackgroundJobsOfEveryListedSessionWhenItGoes) {
    PtyPair pair = open_pty({});
    Child child = spawn_on_pty({"/bin/sh", {"-c", "sleep 300 & echo job:$!:; wait"}, {}, {}}, pair.slave.get());
    pair.slave.reset();
    std::string seen = test::read_until(*pair.master, ":\r\n");
    std::size_t at = seen.find("job:");
    ASSERT_NE(at, std::string::npos) << seen;
    pid_t job = std::stoi(seen.substr(at + 4));
    {
        std::optional<SessionHangup> hangup;
        hangup.emplace();
        hangup->add(child.pid());
        ASSERT_TRUE(test::is_running(job));
    }  // gone as a dying program's are: the watcher's socket closes
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (test::is_running(job) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(test::is_running(job));
    if (test::is_running(job)) ::kill(job, SIGKILL);
    child.killer().kill();
    ASSERT_TRUE(child.wait());
    child.reap();
}

}  // namespace
}  // namespace zolvet::platform
