// The pseudo-terminal layer against real programs.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "platform/pty.h"
#include "platform/pty_test_util.h"

namespace zolvet::platform {
namespace {

using test::read_until;

// A thread blocked in write_all must be woken by close() from another thread and get a PtyError,
// or join() would hang.
TEST(PtyMaster, CloseWakesAWriterBlockedOnAProgramThatReadsNothing) {
    PtyPair pair = open_pty({});
    PtyCommand command{"/bin/sh", {"-c", "stty raw -echo; echo raw-ready; sleep 300"}, {}, std::nullopt};
    Child child = spawn_on_pty(command, pair.slave.get());
    pair.slave.reset();
    // Waits until stty has taken effect, so the write meets a terminal in raw mode without echo.
    read_until(*pair.master, "raw-ready");
    std::string error;
    std::thread writer([&] {
        try {
            pair.master->write_all(std::string(1 << 20, 'x'));  // far beyond the input queue
        } catch (const PtyError& e) {
            error = e.what();
        }
    });
    // Nothing waits for the writer to block first, so close() may even come before the write
    // begins; the error has to be the same either way.
    pair.master->close();
    // error is shared without a lock, so it may be read only after the join.
    writer.join();
    EXPECT_EQ(error, "the terminal was closed");
    child.killer().kill();
    EXPECT_EQ(child.wait()->code, 128 + SIGKILL);
}

TEST(SpawnOnPty, ReportsWhyAProgramCannotStart) {
    PtyPair pair = open_pty({});
    // The lookup uses the PATH given in the command's own environment, not that of the test.
    PtyCommand missing{"no-such-program-here", {}, {{"PATH", "/nonexistent"}}, std::nullopt};
    try {
        spawn_on_pty(missing, pair.slave.get());
        FAIL() << "spawned";
    } catch (const PtyError& e) {
        EXPECT_STREQ(e.what(), "no-such-program-here: program not found in PATH");
    }
    // The shell itself exists, so only entering the folder can fail, and the caller must learn of
    // it as an exception.
    PtyCommand bad_folder{"/bin/sh", {"-c", "true"}, {}, "/nonexistent-folder"};
    try {
        spawn_on_pty(bad_folder, pair.slave.get());
        FAIL() << "spawned";
    } catch (const PtyError& e) {
        EXPECT_STREQ(e.what(), "cannot enter /nonexistent-folder: No such file or directory");
    }
}

}  // namespace
}  // namespace zolvet::platform
