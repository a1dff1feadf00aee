// The one spawner against real programs: what a child takes of ours, how its
// end is collected, and that its life is not tied to the thread that forked it.
#include <gtest/gtest.h>

#include "core/error.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "core/unique_fd.h"
#include "platform/pty.h"
#include "platform/pty_test_util.h"
#include "platform/spawn.h"

namespace zolvet::platform {
namespace {

namespace fs = std::filesystem;

class SpawnTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "zolvet-spawn-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    static std::string read_file(const fs::path& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Waits for a file a child writes last thing (renamed into place whole).
    static std::string wait_for_file(const fs::path& path) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!fs::exists(path) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return read_file(path);
    }
    static void run_to_end(Child& child) {
        ASSERT_TRUE(child.wait());
        child.reap();
    }

    fs::path dir_;
};

// `/bin/sh -c script sh args...`: the script sees args as $1...
SpawnSpec shell(std::string script, std::vector<std::string> args = {}) {
    SpawnSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", std::move(script), "sh"};
    for (auto& a : args) spec.args.push_back(std::move(a));
    return spec;
}

std::string fd_target(int fd) {
    std::error_code ec;
    return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

// The descriptors a process holds, each with what it names, in order.
std::string descriptors_of(pid_t pid) {
    std::map<int, std::string> fds;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code ec;
        fds[std::stoi(entry.path().filename().string())] = fs::read_symlink(entry.path(), ec).string();
    }
    std::string out;
    for (const auto& [fd, target] : fds) out += std::to_string(fd) + "=" + target + "\n";
    return out;
}

// The lines of /proc/<pid>/status naming blocked, ignored and caught signals.
std::string signal_masks_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line, out;
    while (std::getline(in, line)) {
        for (std::string_view name : {"SigBlk:", "SigIgn:", "SigCgt:"}) {
            if (line.compare(0, name.size(), name) == 0) out += line + "\n";
        }
    }
    return out;
}

TEST_F(SpawnTest, ChildTakesNoDescriptorMaskOrIgnoredSignalOfOurs) {
    // What a threaded program typically has: an inherited descriptor without
    // close-on-exec, SIGPIPE ignored, signals blocked for a signalfd.
    int leak[2];
    ASSERT_EQ(::pipe(leak), 0);
    UniqueFd leak_read{leak[0]}, leak_write{leak[1]};
    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &before);
    sigset_t blocked, old_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);

    for (ChildOutput output : {ChildOutput::OurStandardError, ChildOutput::Discard}) {
        SCOPED_TRACE(output == ChildOutput::Discard ? "discard" : "standard error");
        SpawnSpec spec;
        spec.program = "sleep";
        spec.args = {"60"};
        spec.output = output;
        Child child = spawn(spec);
        std::string out = output == ChildOutput::Discard ? "/dev/null" : fd_target(2);
        const std::string expected = "0=/dev/null\n1=" + out + "\n2=" + out + "\n";
        // The program opens files of its own for moments (its libraries, the
        // locale) and closes them; a descriptor of ours would never go.
        std::string seen = descriptors_of(child.pid());
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (seen != expected && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            seen = descriptors_of(child.pid());
        }
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(signal_masks_of(child.pid()),
                  "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\nSigCgt:\t0000000000000000\n");
        EXPECT_EQ(test::session_of(child.pid()), child.pid());  // a session of its own
        child.killer().kill();
        run_to_end(child);
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &before, nullptr);
}

TEST_F(SpawnTest, ATerminalLivesOnAfterTheThreadThatStartedItEnds) {
    PtyPair pair = open_pty({});
    std::optional<Child> child;
    // A pool thread that starts a terminal and then leaves, as an idle one does.
    std::thread([&] { child.emplace(spawn_on_pty({"/bin/sh", {"-c", "read x; echo got-$x"}, {}, {}}, pair.slave.get())); })
        .join();
    pair.slave.reset();
    pair.master->write_all("one\n");
    EXPECT_NE(test::read_until(*pair.master, "got-one").find("got-one"), std::string::npos);
    ASSERT_TRUE(child);
    std::optional<ChildExit> exit = child->wait();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 0);
    child->reap();
}

TEST_F(SpawnTest, TheReaperReportsEachEndOnTheEventLoop) {
    struct Case {
        const char* script;
        int code;
        int signal;
    };
    const Case cases[] = {{"exit 3", 3, 0}, {"kill -TERM $$", 128 + SIGTERM, SIGTERM}, {"exit 0", 0, 0}};
    boost::asio::io_context loop;
    std::vector<std::optional<ChildExit>> seen(std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        reap_when_ended(loop.get_executor(), spawn(shell(cases[i].script)),
                        [&seen, i](std::optional<ChildExit> exit) { seen[i] = exit; });
    }
    loop.run();  // returns once every end was collected
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].script);
        ASSERT_TRUE(seen[i]);
        EXPECT_EQ(seen[i]->code, cases[i].code);
        EXPECT_EQ(seen[i]->signal, cases[i].signal);
    }
}

TEST_F(SpawnTest, ADetachedProgramIsNotOurChild) {
    fs::path report = dir_ / "parent";
    spawn_detached(shell("echo $PPID > \"$1.part\"; ps -o sid= -p $$ >> \"$1.part\"; mv \"$1.part\" \"$1\"",
                         {report.string()}));
    std::istringstream seen(wait_for_file(report));
    pid_t parent = 0, session = 0;
    seen >> parent >> session;
    EXPECT_NE(parent, ::getpid());
    EXPECT_NE(session, test::session_of(::getpid()));
}

TEST_F(SpawnTest, StartFailuresAreReportedWithTheirReason) {
    fs::path not_runnable = dir_ / "plain";
    std::ofstream(not_runnable) << "x";
    struct Case {
        SpawnSpec spec;
        std::string reason;
        int error;
    };
    SpawnSpec missing;
    missing.program = "no-such-program-here";
    missing.env = {{"PATH", "/nonexistent"}};
    SpawnSpec plain;
    plain.program = not_runnable.string();
    SpawnSpec bad_folder = shell("true");
    bad_folder.cwd = "/nonexistent-folder";
    const Case cases[] = {
        {missing, "no-such-program-here: program not found in PATH", ENOENT},
        {plain, "cannot run " + not_runnable.string() + ": Permission denied", EACCES},
        {bad_folder, "cannot enter /nonexistent-folder: No such file or directory", ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        for (bool detached : {false, true}) {
            try {
                if (detached) {
                    spawn_detached(c.spec);
                } else {
                    spawn(c.spec);
                }
                ADD_FAILURE() << "started";
            } catch (const SpawnError& e) {
                EXPECT_EQ(e.what(), c.reason);
                EXPECT_EQ(e.error(), c.error);
            }
        }
    }
}

// A NUL would cut an argument, the environment or the folder where the
// caller never meant it to end: nothing is started.
TEST_F(SpawnTest, ATextHoldingANulStartsNothing) {
    const fs::path marker = dir_ / "ran";
    const std::string touch = "touch '" + marker.string() + "'";
    SpawnSpec in_argument = shell(touch, {std::string("a\0b", 3)});
    SpawnSpec in_environment = shell(touch);
    in_environment.env = {{"NAME", std::string("x\0y", 3)}};
    SpawnSpec in_folder = shell(touch);
    in_folder.cwd = std::string("/tmp\0/x", 7);
    SpawnSpec in_program = shell(touch);
    in_program.program = std::string("/bin/sh\0-x", 10);
    for (const SpawnSpec& spec : {in_argument, in_environment, in_folder, in_program}) {
        for (bool detached : {false, true}) {
            EXPECT_THROW(detached ? spawn_detached(spec) : (void)spawn(spec), Error);
        }
    }
    EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace zolvet::platform
