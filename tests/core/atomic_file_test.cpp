#include "core/atomic_file.h"

#include <gtest/gtest.h>

#include <cstdlib>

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

}  // namespace
}  // namespace zolvet
