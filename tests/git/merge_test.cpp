/*
 * Tests the path from a user's conflict choices to files on disk: decoding the choices, folding
 * them into a lookup table, reporting the outcome as JSON, and writing or removing files below an
 * open folder. The disk tests share a fixture that places a work folder beside an outside folder
 * and check that links in the first never change files in the second.
 */
#include "git/merge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/error.h"

namespace zolvet::git {
namespace {

namespace fs = std::filesystem;

ConflictResolution decode(const char* text) {
    return lib::ArgDecoder<ConflictResolution>::decode(Json::parse(text));
}

// Unknown keys in an object are ignored, but an array must hold exactly two strings. The side is
// passed on as written; "LOCAL" is folded later, by the choice table.
TEST(ConflictResolutionDecoding, ObjectsAndPairsOnly) {
    ConflictResolution r = decode(R"({"path":"a/b.md","side":"LOCAL","extra":1})");
    EXPECT_EQ(r.path, "a/b.md");
    EXPECT_EQ(r.side, "LOCAL");
    r = decode(R"(["x\\y","remote"])");
    EXPECT_EQ(r.path, "x\\y");
    EXPECT_EQ(r.side, "remote");
    for (const char* bad : {R"({"path":"a"})", R"({"path":1,"side":"local"})", R"(["a"])", R"(["a","b","c"])",
                            R"([1,"local"])", R"("a")", "null"}) {
        EXPECT_THROW(decode(bad), lib::DecodeFailure) << bad;
    }
}

// Backslashes in a path become slashes, so choices and index paths meet under one key. The side is
// lower-cased but not trimmed: "LOCAL " stays apart from "local" by its blank.
TEST(ResolveChoiceTable, FoldsCaseOfSidesNotPathsAndLaterWins) {
    auto table = resolve_choice_table({{"A\\B.md", "LOCAL"}, {"x", "local"}, {"x", "ours"}, {"y", "LOCAL "},
                                       {"z", "\u0130"}});
    EXPECT_EQ(table.at("A/B.md"), "local");
    EXPECT_EQ(table.at("x"), "ours");
    EXPECT_EQ(table.at("y"), "local ");
    EXPECT_EQ(table.at("z"), "i\u0307");  // full lower-casing, not one code unit
    EXPECT_EQ(table.count("a/b.md"), 0u);
}

// "b.txt" goes in twice and comes out once. A missing commit is written as null, so the key is
// present in both results.
TEST(MergeOutcomeJson, KeyOrderSortedByBytesNoRepeats) {
    Json out = merge_outcome_json({"conflicts", {"b.txt", "B.txt", "a/x", "b.txt"}, std::nullopt});
    EXPECT_EQ(out.dump(), R"({"status":"conflicts","conflicts":["B.txt","a/x","b.txt"],"commit":null})");
    EXPECT_EQ(merge_outcome_json({"up_to_date", {}, std::nullopt}).dump(),
              R"({"status":"up_to_date","conflicts":[],"commit":null})");
}

// The folder name joins the process id and the test name, so tests running side by side do not
// share files.
class SafeWriter : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = fs::temp_directory_path() / ("zolvet-merge-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(base_);
        fs::create_directories(base_ / "work");
        fs::create_directories(base_ / "outside");
        // The writers take this descriptor and a path relative to it, so it has to stay open until
        // TearDown.
        root_ = ::open((base_ / "work").c_str(), O_RDONLY | O_DIRECTORY);
        // A fatal failure in SetUp makes gtest skip the test body, so no test writes with a root
        // of -1.
        ASSERT_GE(root_, 0);
    }
    void TearDown() override {
        ::close(root_);
        fs::remove_all(base_);
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    fs::path base_;
    int root_ = -1;
};

TEST_F(SafeWriter, CreatesFoldersAndReplacesFiles) {
    write_below(root_, "a/b/c.txt", "one");
    EXPECT_EQ(read(base_ / "work/a/b/c.txt"), "one");
    // The second text is shorter on purpose: without truncation the file would read "2ne".
    write_below(root_, "a/b/c.txt", "2");
    EXPECT_EQ(read(base_ / "work/a/b/c.txt"), "2");
    remove_below(root_, "a/b/c.txt");
    EXPECT_FALSE(fs::exists(base_ / "work/a/b/c.txt"));
    remove_below(root_, "missing/x");  // ignored
}

TEST_F(SafeWriter, NeverFollowsLinks) {
    std::ofstream(base_ / "outside/secret") << "keep";
    fs::create_directory_symlink(base_ / "outside", base_ / "work/dir");
    try {
        write_below(root_, "dir/secret", "evil");
        FAIL() << "wrote through a linked folder";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("(os error "), std::string::npos) << e.what();
    }
    // Unlike the write, a removal through the linked folder raises no error; the next line shows
    // that the target survived.
    remove_below(root_, "dir/secret");
    EXPECT_EQ(read(base_ / "outside/secret"), "keep");

    fs::create_symlink(base_ / "outside/secret", base_ / "work/file");
    // A link in the last position is replaced by a regular file, whereas a link in place of a
    // folder makes the write fail.
    write_below(root_, "file", "new");
    EXPECT_FALSE(fs::is_symlink(base_ / "work/file"));
    EXPECT_EQ(read(base_ / "work/file"), "new");
    EXPECT_EQ(read(base_ / "outside/secret"), "keep");

    // An ordinary open of a FIFO for writing waits for a reader, so a regression would show here
    // as a test that hangs.
    ASSERT_EQ(::mkfifo((base_ / "work/pipe").c_str(), 0600), 0);
    EXPECT_THROW(write_below(root_, "pipe", "y"), Error);  // no reader: refused, never blocks

    std::ofstream(base_ / "work/plain") << "x";
    EXPECT_THROW(write_below(root_, "plain/x", "y"), Error);  // a file where a folder belongs
}

// A ".git" segment is refused at any depth, but the name has to match whole, so "a/.gitignore"
// passes.
TEST(CheckIndexKey, RefusesEscapesAndGitFolders) {
    for (const char* bad : {"../x", "a/../../x", "/etc/passwd", ".git/config", "a/.git/hooks/x", "", "c:x"}) {
        EXPECT_THROW(check_index_key(bad), Error) << bad;
    }
    EXPECT_NO_THROW(check_index_key("a/.gitignore"));
    EXPECT_NO_THROW(check_index_key("a/b c.txt"));
}

}  // namespace
}  // namespace zolvet::git
