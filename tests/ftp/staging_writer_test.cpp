#include "ftp/transfers/staging_writer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>
#include <iterator>

#include "core/runtime.h"
#include "support/test_support.h"

namespace zolvet::ftp {
namespace {

namespace asio = boost::asio;

std::optional<std::string> settled(Runtime& runtime, StagingWriter& writer) {
    asio::io_context io;
    std::future<std::optional<std::string>> done = asio::co_spawn(io, writer.settle(runtime), asio::use_future);
    io.run();
    return done.get();
}

// Fills the block the next piece goes to, as the decoder does, and starts
// writing it; answers the bytes written.
std::string stage(Runtime& runtime, StagingWriter& writer, std::size_t size, char fill) {
    PieceBuffer& buffer = writer.next_buffer();
    if (buffer.room < size) {
        buffer.bytes = std::make_unique<std::byte[]>(size);
        buffer.room = size;
    }
    std::memset(buffer.bytes.get(), fill, size);
    writer.start(runtime, size);
    return std::string(size, fill);
}

std::string read_all(int fd) {
    std::string got;
    char chunk[65536];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
}

TEST(StagingWriter, PiecesReachTheFileWholeAndInOrder) {
    Runtime runtime;
    test::TempDir tmp;
    const std::string path = (tmp.path() / "staged").string();
    StagingWriter writer(UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)));
    std::string expected;
    const std::size_t sizes[] = {1, 4'194'304, 3000, 4'194'304, 4'194'304, 17, 1'000'000, 4'194'304};
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        // Settled right after the start of a large piece: mostly a wait for it.
        ASSERT_EQ(settled(runtime, writer), std::nullopt) << i;
        const PieceBuffer* decoding = &writer.next_buffer();
        expected += stage(runtime, writer, sizes[i], static_cast<char>('a' + i));
        // The next piece is decoded beside this write, never into its block.
        EXPECT_NE(&writer.next_buffer(), decoding) << i;
    }
    ASSERT_EQ(settled(runtime, writer), std::nullopt);
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == expected);
}

TEST(StagingWriter, SettleWaitsForTheWriteInFlightAndCloseLetsItEnd) {
    Runtime runtime;
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd reader(ends[0]);
    StagingWriter writer{UniqueFd(ends[1])};
    // A pipe nobody reads holds the write: settle can only answer once the
    // test has read the piece.
    std::string first = stage(runtime, writer, 1 << 20, 'x');
    std::future<std::optional<std::string>> waited =
        std::async(std::launch::async, [&] { return settled(runtime, writer); });
    std::string got;
    while (got.size() < first.size()) {
        char chunk[65536];
        ssize_t n = ::read(reader.get(), chunk, std::min(sizeof chunk, first.size() - got.size()));
        ASSERT_GT(n, 0);
        got.append(chunk, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(waited.get(), std::nullopt);
    EXPECT_TRUE(got == first);
    // Given up while the next write is held: its block and the file stay
    // until it has ended, and then the file closes (the reader sees its end).
    std::string second = stage(runtime, writer, 1 << 20, 'y');
    writer.close();
    EXPECT_TRUE(read_all(reader.get()) == second);
}

TEST(StagingWriter, AFailedWriteIsReportedToEveryLaterCall) {
    Runtime runtime;
    StagingWriter writer(UniqueFd(::open("/dev/full", O_WRONLY | O_CLOEXEC)));
    stage(runtime, writer, 4096, 'z');
    const std::string failed = "buffering chunk failed: " + std::system_category().message(ENOSPC);
    EXPECT_EQ(settled(runtime, writer), failed);
    EXPECT_EQ(settled(runtime, writer), failed);
}

}  // namespace
}  // namespace zolvet::ftp
