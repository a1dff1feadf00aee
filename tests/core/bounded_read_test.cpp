/*
 * Checks that only regular files are read, and only up to a bound in bytes, and that opening for
 * writing refuses the same kinds of file. The fixture fills a new folder for each test with a
 * small file, a FIFO, links and a subfolder, and refusal() turns a thrown system_error into a code
 * that can be compared. Some of these sources would block or never end, so a mistake in the tested
 * functions can show up as a hanging test instead of a failed expectation.
 */
#include "core/bounded_read.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/atomic_file.h"

namespace zolvet {
namespace {

namespace fs = std::filesystem;

class BoundedReadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this must be a writable array, not a pointer to a
        // literal.
        char tmpl[] = "/tmp/zolvet-bounded-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        std::ofstream(dir_ / "small") << "hello";
        ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
        fs::create_symlink("/dev/zero", dir_ / "zero-link");
        fs::create_symlink(dir_ / "small", dir_ / "small-link");
        fs::create_directory(dir_ / "folder");
    }
    // remove_all deletes the links themselves and does not follow them, so /dev/zero is left
    // alone.
    void TearDown() override { fs::remove_all(dir_); }

    // The error_code of a refused read, or none when it succeeded.
    std::error_code refusal(const fs::path& path, std::size_t bound, FileLinks links = FileLinks::Follow) {
        try {
            read_bounded_file(path, bound, links);
        } catch (const std::system_error& e) {
            return e.code();
        }
        // An empty code equals none of the refusals, so a read that wrongly succeeds fails the
        // caller's comparison.
        return {};
    }
    fs::path dir_;
};

// The bound is inclusive: the five bytes of "hello" pass at 5 and are refused at 4.
TEST_F(BoundedReadTest, ReadsRegularFilesUpToTheBound) {
    EXPECT_EQ(read_bounded_file(dir_ / "small", 5), "hello");
    EXPECT_EQ(read_bounded_file(dir_ / "small-link", 5), "hello");
    EXPECT_EQ(refusal(dir_ / "small", 4), FileReadRefusal::too_large);
    EXPECT_EQ(refusal(dir_ / "small", 4).message(), "file is too large");
}

TEST_F(BoundedReadTest, RefusesWhatIsNotARegularFileWithoutWaiting) {
    // Each returns at once: a FIFO without a writer, an endless device
    // through a link, a folder.
    for (const char* name : {"fifo", "zero-link", "folder"}) {
        SCOPED_TRACE(name);
        std::error_code code = refusal(dir_ / name, 1024);
        // The kind of file has to be checked before the bound: reading the endless device up to
        // 1024 bytes would end in too_large instead.
        EXPECT_EQ(code, FileReadRefusal::not_regular);
        EXPECT_EQ(code.message(), "not a regular file");
    }
    EXPECT_EQ(refusal(dir_ / "missing", 10), std::errc::no_such_file_or_directory);
}

TEST_F(BoundedReadTest, OurOwnFilesAreNeverReadThroughALink) {
    // The error is ELOOP, which open gives for a link under O_NOFOLLOW, even though there is just
    // one link here.
    EXPECT_EQ(refusal(dir_ / "small-link", 10, FileLinks::Refuse), std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(read_bounded_file(dir_ / "small", 10, FileLinks::Refuse), "hello");
}

TEST_F(BoundedReadTest, AFileThatGrowsWhileReadCostsNoMoreThanTheBound) {
    // The size fstat gives is a hint only: what was appended after the open
    // is counted by the read.
    const fs::path path = dir_ / "growing";
    std::ofstream(path) << "abc";
    UniqueFd fd = open_regular_file(path, FileLinks::Refuse);
    // The file now holds 3 + 1048576 bytes behind the descriptor that was opened when it held 3.
    std::ofstream(path, std::ios::app) << std::string(1 << 20, 'x');
    try {
        read_bounded(fd.get(), 1000);
        FAIL() << "read past the bound";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), FileReadRefusal::too_large);
    }
}

TEST_F(BoundedReadTest, ReadFileOfTheDataFolderRefusesFifosAndDevices) {
    EXPECT_EQ(read_file(dir_ / "small"), "hello");
    for (const char* name : {"fifo", "zero-link"}) {
        SCOPED_TRACE(name);
        // No bound is passed here, so only the kind of file can stop the read of the endless
        // device.
        EXPECT_THROW(read_file(dir_ / name), std::system_error);
    }
}

TEST_F(BoundedReadTest, WritingOpensOnlyRegularFilesAndTruncatesNothingElse) {
    auto write_refusal = [](const fs::path& path) -> std::error_code {
        try {
            open_regular_file_for_writing(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        } catch (const std::system_error& e) {
            return e.code();
        }
        return {};
    };
    // A FIFO without a reader, a device through a link, a folder: each at once.
    EXPECT_EQ(write_refusal(dir_ / "fifo"), FileReadRefusal::not_regular);
    EXPECT_EQ(write_refusal(dir_ / "zero-link"), FileReadRefusal::not_regular);
    // The system itself refuses to open a folder for writing, with EISDIR, so the code differs
    // from the two above.
    EXPECT_EQ(write_refusal(dir_ / "folder"), std::errc::is_a_directory);
    // A FIFO with a reader opens too, but is still refused and never waits.
    UniqueFd reader{::open((dir_ / "fifo").c_str(), O_RDONLY | O_NONBLOCK)};
    ASSERT_TRUE(reader);
    // With a reader present the system lets a FIFO be opened for writing, so the refusal cannot
    // rest on a failed open.
    EXPECT_EQ(write_refusal(dir_ / "fifo"), FileReadRefusal::not_regular);

    UniqueFd fd = open_regular_file_for_writing(dir_ / "small-link", O_WRONLY | O_TRUNC, 0600);
    // The caller must get a descriptor with ordinary blocking writes, whatever flags were used
    // while opening.
    EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(::write(fd.get(), "hi", 2), 2);
    // Reading back "hi" and not "hillo" shows that the file behind the link was emptied first.
    EXPECT_EQ(read_bounded_file(dir_ / "small", 10), "hi");
    fd = open_regular_file_for_writing(dir_ / "new", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_TRUE(fs::is_regular_file(dir_ / "new"));
}

}  // namespace
}  // namespace zolvet
