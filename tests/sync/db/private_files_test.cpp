/*
 * Checks open_private_dirs_below, which opens a folder below a base folder and, if asked, creates
 * the missing levels. Failures come back through the error_code, with an empty descriptor in the
 * refused-link case. Each test works on its own temporary tree, where account_ is the base and
 * "elsewhere" is a link target that must stay empty.
 */
#include "sync/db/private_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace zolvet::sync {
namespace {

namespace fs = std::filesystem;

class PrivateDirsBelow : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/zolvet-private-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        account_ = root_ / "account";
        fs::create_directories(account_);
        fs::create_directories(root_ / "elsewhere");
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_, account_;
};

TEST_F(PrivateDirsBelow, MakesMissingFoldersPrivate) {
    std::error_code ec;
    UniqueFd dir = open_private_dirs_below(account_, "extensions/x/boards", MissingDirs::Create, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(dir);
    for (const char* sub : {"extensions", "extensions/x", "extensions/x/boards"}) {
        struct stat st {};
        // lstat does not follow links, so a link in place of a folder could not pass with its
        // target's mode.
        ASSERT_EQ(::lstat((account_ / sub).c_str(), &st), 0);
        // The mask 07777 includes the setuid, setgid and sticky bits, so the mode must be exactly
        // 0700.
        EXPECT_EQ(st.st_mode & 07777, 0700u) << sub;
    }
    open_private_dirs_below(account_, "extensions/y", MissingDirs::Fail, ec);
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(account_ / "extensions/y"));
}

TEST_F(PrivateDirsBelow, ALinkWhereOurFolderBelongsIsRefusedNeverFollowed) {
    fs::create_symlink(root_ / "elsewhere", account_ / "extensions");
    // Create must not make "x" through the link, and Fail must report the link itself instead of a
    // missing folder.
    for (MissingDirs missing : {MissingDirs::Create, MissingDirs::Fail}) {
        std::error_code ec;
        UniqueFd dir = open_private_dirs_below(account_, "extensions/x", missing, ec);
        EXPECT_EQ(ec, std::errc::too_many_symbolic_link_levels);
        EXPECT_FALSE(dir);
    }
    EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
    // The account folder itself may be reached through a link.
    fs::create_symlink(account_, root_ / "account-link");
    std::error_code ec;
    open_private_dirs_below(root_ / "account-link", "own", MissingDirs::Create, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(fs::is_directory(account_ / "own"));
}

}  // namespace
}  // namespace zolvet::sync
