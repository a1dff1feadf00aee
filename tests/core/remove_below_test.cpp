/*
 * Checks that removal under a base folder never reaches outside it, whether by a link on the way,
 * a link inside a tree, ".." or an absolute path. Every test gets a fresh temporary root with two
 * neighbours: base_, which the calls may change, and outside_, which stands for the user's own
 * files. The tests plant links or odd paths, call remove_below or remove_path_below, and look at
 * the result, the error code and, where outside_ was the target, whether its files are still
 * there.
 */
#include "core/remove_below.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace zolvet {
namespace {

namespace fs = std::filesystem;

class RemoveBelowTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zolvet-remove-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        base_ = root_ / "data";
        outside_ = root_ / "projects";
        fs::create_directories(base_);
        fs::create_directories(outside_ / "x" / "deep");
        touch(outside_ / "x" / "deep" / "work.txt");
        touch(outside_ / "keep.txt");
    }
    void TearDown() override {
        // The error code overloads keep a failed cleanup from throwing out of TearDown.
        std::error_code ec;
        fs::permissions(root_, fs::perms::owner_all, ec);
        fs::remove_all(root_, ec);
    }
    static void touch(const fs::path& p) { std::ofstream(p) << "x"; }
    // Everything of the user's outside our folder is still there.
    void expect_outside_whole() {
        EXPECT_TRUE(fs::exists(outside_ / "x" / "deep" / "work.txt"));
        EXPECT_TRUE(fs::exists(outside_ / "keep.txt"));
    }
    fs::path root_, base_, outside_;
};

// A link where a folder of ours belongs: nothing through it is touched,
// whichever folder of the way it stands for.
TEST_F(RemoveBelowTest, LinkedFolderOnTheWayIsRefused) {
    struct Case {
        const char* link;      // made a link to outside_
        const char* relative;  // what is removed
    };
    constexpr Case kCases[] = {
        {"extensions", "extensions/x"},
        {"extensions", "extensions/x/deep/work.txt"},
        {"users/u1/extensions", "users/u1/extensions/x"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.relative);
        // Each case starts from an empty base. remove_all deletes the link left by the case before
        // without following it, and creating the parent folder brings base_ back.
        fs::remove_all(base_);
        fs::create_directories((base_ / c.link).parent_path());
        fs::create_directory_symlink(outside_, base_ / c.link);
        std::error_code ec;
        EXPECT_FALSE(remove_below(base_, c.relative, RemoveFolders::WithContents, ec));
        // The refusal has its own error, so a caller can tell it from a file that was already
        // gone, which sets none.
        EXPECT_EQ(ec, std::errc::too_many_symbolic_link_levels);
        EXPECT_EQ(names_below(base_, c.link, ec).size(), 0u);
        EXPECT_EQ(ec, std::errc::too_many_symbolic_link_levels);
        expect_outside_whole();
    }
}

// The last name and links inside a tree are removed as links.
TEST_F(RemoveBelowTest, LinksAreRemovedAsLinks) {
    fs::create_directory_symlink(outside_, base_ / "certs");
    std::error_code ec;
    EXPECT_TRUE(remove_below(base_, "certs", RemoveFolders::WithContents, ec));
    EXPECT_FALSE(ec);
    // symlink_status looks at the link itself; a plain exists would follow it and report on
    // outside_.
    EXPECT_FALSE(fs::exists(fs::symlink_status(base_ / "certs")));

    fs::create_directories(base_ / "tree" / "a" / "b");
    touch(base_ / "tree" / "a" / "b" / "f");
    // One link to a folder and one to a file, at different depths, so that the walk meets both
    // kinds below its starting point.
    fs::create_directory_symlink(outside_, base_ / "tree" / "a" / "to-projects");
    fs::create_symlink(outside_ / "keep.txt", base_ / "tree" / "a" / "b" / "to-file");
    EXPECT_TRUE(remove_below(base_, "tree", RemoveFolders::WithContents, ec));
    EXPECT_FALSE(ec);
    EXPECT_FALSE(fs::exists(fs::symlink_status(base_ / "tree")));
    expect_outside_whole();
}

TEST_F(RemoveBelowTest, ReadOnlyEntriesOfATreeGo) {
    // Deleting a name needs write permission on its folder, not on the file: for an ordinary user
    // the mode 0500 on "locked" blocks the removal of "f" until the folder is made writable again.
    fs::create_directories(base_ / "tree" / "locked");
    touch(base_ / "tree" / "locked" / "f");
    ::chmod((base_ / "tree" / "locked" / "f").c_str(), 0400);
    ::chmod((base_ / "tree" / "locked").c_str(), 0500);
    std::error_code ec;
    EXPECT_TRUE(remove_below(base_, "tree", RemoveFolders::WithContents, ec));
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_FALSE(fs::exists(base_ / "tree"));
}

TEST_F(RemoveBelowTest, OutcomesAndRefusals) {
    fs::create_directories(base_ / "boards");
    touch(base_ / "boards" / "b1.json");
    struct Case {
        const char* relative;
        RemoveFolders folders;
        bool removed;
        std::errc error;  // std::errc{} for none
    };
    // The order of the rows matters: the first removes b1.json, so the second finds it gone and
    // gets false without an error. "boards" must survive the table, as the last removal below
    // needs it.
    const Case kCases[] = {
        {"boards/b1.json", RemoveFolders::Never, true, std::errc{}},
        {"boards/b1.json", RemoveFolders::Never, false, std::errc{}},  // already gone
        {"missing/b1.json", RemoveFolders::Never, false, std::errc{}},
        {"boards", RemoveFolders::Never, false, std::errc::is_a_directory},
        {"../projects/keep.txt", RemoveFolders::WithContents, false, std::errc::invalid_argument},
        {"boards/../../projects", RemoveFolders::WithContents, false, std::errc::invalid_argument},
        {"", RemoveFolders::WithContents, false, std::errc::invalid_argument},
        {".", RemoveFolders::WithContents, false, std::errc::invalid_argument},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.relative);
        std::error_code ec;
        EXPECT_EQ(remove_below(base_, c.relative, c.folders, ec), c.removed);
        if (c.error == std::errc{}) {
            EXPECT_FALSE(ec) << ec.message();
        } else {
            EXPECT_EQ(ec, c.error);
        }
    }
    std::error_code ec;
    // Joining a base with an absolute path gives the absolute path alone, so without this refusal
    // the base would count for nothing.
    EXPECT_FALSE(remove_below(base_, outside_ / "keep.txt", RemoveFolders::Never, ec));
    EXPECT_EQ(ec, std::errc::invalid_argument);
    EXPECT_FALSE(remove_path_below(base_, outside_ / "keep.txt", RemoveFolders::Never, ec));
    EXPECT_EQ(ec, std::errc::invalid_argument);
    // The base is not below itself, so even with contents allowed it cannot be removed.
    EXPECT_FALSE(remove_path_below(base_, base_, RemoveFolders::WithContents, ec));
    EXPECT_EQ(ec, std::errc::invalid_argument);
    EXPECT_TRUE(remove_path_below(base_, base_ / "boards", RemoveFolders::WithContents, ec));
    EXPECT_FALSE(fs::exists(base_ / "boards"));
    expect_outside_whole();
}

}  // namespace
}  // namespace zolvet
