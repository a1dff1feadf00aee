#include "sync/db/instance_lock.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "core/error.h"
#include "sync_fixture.h"

namespace zolvet::sync {
namespace {
namespace fs = std::filesystem;

// Whether another process may take the folder now: 0 yes, 1 refused with
// the folder's name, 2 anything else.
int other_process_takes(const fs::path& data) {
    const pid_t child = ::fork();
    if (child == 0) {
        try {
            hold_data_folder(data, std::chrono::milliseconds(0));
            ::_exit(0);
        } catch (const Error& e) {
            ::_exit(e.text() == "the data folder " + data.string() + " is in use by another Zolvet process" ? 1 : 2);
        }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}

TEST(InstanceLock, OneProcessHoldsAFolderAndNoProgramItStartsInheritsIt) {
    test::TempDir dir;
    const fs::path data = dir.path() / "app";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        ::close(ready[0]);
        hold_data_folder(data);
        hold_data_folder(data);  // again in the same process: already held
        // A program it starts outlives it and must not keep the folder.
        if (::fork() == 0) {
            ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        (void)!::write(ready[1], "x", 1);
        for (;;) ::pause();  // until the test ends it
    }
    ::close(ready[1]);
    char got = 0;
    ASSERT_EQ(::read(ready[0], &got, 1), 1);
    EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(other_process_takes(data), 1);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ::close(ready[0]);
    // Only the sleeping program is left, and it holds nothing.
    EXPECT_EQ(other_process_takes(data), 0);
}

}  // namespace
}  // namespace zolvet::sync
