#include "core/atomic_file.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace zolvet {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zolvet-atomic-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(AtomicFileTest, CommitReplacesAndLeavesNoTemp) {
    fs::path target = dir_ / "device.json";
    write_file_atomically(target, "old");
    write_file_atomically(target, "new");
    EXPECT_EQ(read_file(target), "new");
    EXPECT_FALSE(fs::exists(dir_ / "device.json.tmp"));
}

TEST_F(AtomicFileTest, WithoutCommitTheOldContentStays) {
    fs::path target = dir_ / "f";
    write_file_atomically(target, "old");
    {
        AtomicFile out(target);
        out.write("half");
    }
    EXPECT_EQ(read_file(target), "old");
    EXPECT_FALSE(fs::exists(dir_ / "f.tmp"));
}

// The id of a process that has ended and been reaped.
pid_t ended_pid() {
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

TEST_F(AtomicFileTest, StaleTempFilesOfEndedWritersGoOthersStay) {
    const pid_t dead = ended_pid();
    const pid_t self = ::getpid();
    const std::string d = std::to_string(dead);
    const std::string s = std::to_string(self);
    const std::vector<std::string> gone = {".launch.json." + d + ".0.tmp", ".launch.json." + d + ".17.tmp"};
    const std::vector<std::string> kept = {
        ".launch.json." + s + ".3.tmp",   // this process: may be writing now
        ".launch.json.1.0.tmp",           // a running process (init)
        ".other.json." + d + ".0.tmp",    // another target's
        "launch.json." + d + ".0.tmp",    // not hidden
        ".launch.json." + d + ".x.tmp",   // not a number
        ".launch.json." + d + ".0.tmpx",  // another suffix
        ".launch.json.0.0.tmp",           // no process has id 0
        "launch.json",
    };
    for (const auto& name : gone) std::ofstream(dir_ / name) << "x";
    for (const auto& name : kept) std::ofstream(dir_ / name) << "x";
    fs::create_directory(dir_ / (".launch.json." + d + ".9.tmp"));  // not a file
    EXPECT_EQ(remove_stale_temp_files(dir_, "launch.json"), gone.size());
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir_)) left.insert(entry.path().filename().string());
    std::set<std::string> expected(kept.begin(), kept.end());
    expected.insert(".launch.json." + d + ".9.tmp");
    EXPECT_EQ(left, expected);
    // Without a name, any target's: the other one goes too.
    EXPECT_EQ(remove_stale_temp_files(dir_), 1u);
    EXPECT_FALSE(fs::exists(dir_ / (".other.json." + d + ".0.tmp")));
    EXPECT_EQ(remove_stale_temp_files(dir_ / "missing"), 0u);
}

TEST_F(AtomicFileTest, ProcessTempPathsAreDistinctAndRecognised) {
    const fs::path a = process_temp_path(dir_ / "main.js");
    const fs::path b = process_temp_path(dir_ / "main.js");
    EXPECT_NE(a, b);
    EXPECT_EQ(a.parent_path(), dir_);
    EXPECT_TRUE(a.filename().string().starts_with(".main.js." + std::to_string(::getpid()) + "."));
    EXPECT_TRUE(a.filename().string().ends_with(".tmp"));
}

}  // namespace
}  // namespace zolvet
