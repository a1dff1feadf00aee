/*
 * Shows in forked children what ignoring SIGPIPE and SIGXFSZ does to programs started afterwards
 * and to writes past a file size limit. The forks keep the changed signal settings and the limit
 * out of the test process. A child answers through a temporary file or its exit status, which the
 * test reads after waitpid has returned.
 */
#include "core/process_signals.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>

namespace zolvet {
namespace {

// Whether SIGPIPE and SIGXFSZ are ignored in a program started by a process
// that ignores them (the SigIgn mask of /proc/<pid>/status).
std::pair<bool, bool> ignored_in_spawned_child(bool defaults) {
    char tmpl[] = "/tmp/zolvet-signals-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    ::close(fd);
    const pid_t parent = ::fork();
    if (parent == 0) {
        ignore_write_signals();
        const std::string line = std::string("grep SigIgn /proc/self/status > ") + tmpl;
        // An ignored signal stays ignored across exec, so the reset has to run between this fork
        // and execl, in the child alone.
        const pid_t child = ::fork();
        if (child == 0) {
            if (defaults) restore_default_signals_in_child();
            ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 3);
    }
    int status = 0;
    ::waitpid(parent, &status, 0);
    std::ifstream in(tmpl);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ::unlink(tmpl);
    const std::string prefix = "SigIgn:\t";
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
    const unsigned long long mask = std::strtoull(text.c_str() + prefix.size(), nullptr, 16);
    // Signal n is bit n - 1 of the mask: SIGPIPE is 13 on Linux, so its bit is 12, hexadecimal
    // 1000.
    auto bit = [mask](int sig) { return (mask >> (sig - 1) & 1) != 0; };
    return {bit(SIGPIPE), bit(SIGXFSZ)};
}

TEST(ProcessSignals, ProgramsWeStartGetTheDefaultsBack) {
    EXPECT_EQ(ignored_in_spawned_child(true), std::make_pair(false, false));
    // Without the reset they stay ignored, as the system passes them on.
    EXPECT_EQ(ignored_in_spawned_child(false), std::make_pair(true, true));
}

TEST(ProcessSignals, AWritePastTheFileSizeLimitFailsWithEfbig) {
    char tmpl[] = "/tmp/zolvet-fsize-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    const pid_t child = ::fork();
    if (child == 0) {
        ignore_write_signals();
        struct rlimit limit {4096, RLIM_INFINITY};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        char block[8192] = {};
        // Of 8192 bytes 4096 fit, so this write is short. The next one starts at the limit and can
        // write nothing; by default SIGXFSZ would end the process there.
        const ssize_t first = ::write(fd, block, sizeof block);  // cut at the limit
        const ssize_t second = ::write(fd, block, sizeof block);
        ::_exit(first == 4096 && second < 0 && errno == EFBIG ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(fd);
    ::unlink(tmpl);
    // A child ended by a signal has no exit status to compare, so this is checked first.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace zolvet
