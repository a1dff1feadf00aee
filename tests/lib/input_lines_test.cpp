#include "lib/input_lines.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/unique_fd.h"

namespace zolvet::lib {
namespace {

// Input written to a pipe piece by piece, each piece read before the next.
class PipedInput {
public:
    PipedInput() {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        read_end_ = UniqueFd{fds[0]};
        write_end_ = UniqueFd{fds[1]};
    }
    // Writes `piece` (at most the pipe's capacity) and reads it in.
    void feed(std::string_view piece) {
        ASSERT_EQ(::write(write_end_.get(), piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
        std::size_t got = 0;
        while (got < piece.size()) {
            ssize_t n = lines.read_from(read_end_.get());
            ASSERT_GT(n, 0);
            got += static_cast<std::size_t>(n);
        }
    }
    std::vector<std::string> take() {
        std::vector<std::string> out;
        lines.for_each_line([&](std::string_view line) {
            out.emplace_back(line);
            return true;
        });
        return out;
    }

    InputLines lines;

private:
    UniqueFd read_end_;
    UniqueFd write_end_;
};

TEST(InputLines, SplitsLinesAcrossReads) {
    PipedInput in;
    in.feed("{\"id\":1}\r\n  \n{\"id\"");
    EXPECT_EQ(in.take(), (std::vector<std::string>{"{\"id\":1}"}));
    in.feed(":2}\n{\"id\":3}\n{\"id\":4}\n");
    std::vector<std::string> seen;
    in.lines.for_each_line([&](std::string_view line) {
        seen.emplace_back(line);
        return seen.size() < 2;  // the host stops after a line that ends it
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"{\"id\":2}", "{\"id\":3}"}));
    EXPECT_EQ(in.take(), (std::vector<std::string>{"{\"id\":4}"}));
}

TEST(InputLines, HandledLinesLeaveNoCopyInTheBuffer) {
    const std::string secret = "correct-horse-battery-staple";
    const std::string line = "{\"cmd\":\"sync_unlock\",\"args\":{\"secret\":\"" + secret + "\"}}\n";
    PipedInput in;
    in.feed(line.substr(0, 20));
    in.feed(line.substr(20) + "{\"pad\":\"");
    EXPECT_EQ(in.take().size(), 1u);
    EXPECT_EQ(in.lines.storage_for_test().find("correct-horse"), std::string_view::npos);

    // An unfinished line holding the secret, then enough bytes to make the buffer grow.
    in.feed(secret);
    const std::size_t before = in.lines.storage_for_test().size();
    for (int i = 0; i < 1024 && in.lines.storage_for_test().size() == before; ++i) in.feed(std::string(32 * 1024, 'x'));
    in.feed("\"}\n");
    ASSERT_GT(in.lines.storage_for_test().size(), before);
    EXPECT_EQ(in.take().size(), 1u);
    EXPECT_EQ(in.lines.storage_for_test().find_first_not_of('\0'), std::string_view::npos);
}

TEST(InputLines, EachByteIsSearchedOnce) {
    PipedInput in;
    std::size_t fed = 0;
    for (int i = 0; i < 256; ++i) {
        std::string piece(16 * 1024, 'x');
        if (i % 64 == 63) piece.back() = '\n';  // four long lines
        in.feed(piece);
        fed += piece.size();
        in.take();
    }
    EXPECT_EQ(in.lines.bytes_searched_for_test(), fed);
}

// How many of the pages of [from, upto) in the buffer are in memory.
std::size_t pages_present(const InputLines& lines, std::size_t from, std::size_t upto) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::string_view storage = lines.storage_for_test();
    from = from / page * page;
    upto = std::min(upto, storage.size());
    std::vector<unsigned char> present((upto - from + page - 1) / page);
    EXPECT_EQ(::mincore(const_cast<char*>(storage.data()) + from, upto - from, present.data()), 0);
    return static_cast<std::size_t>(std::count_if(present.begin(), present.end(), [](unsigned char p) { return p & 1; }));
}

// A reader of a pipe copies under the lock its writer needs: the pages a
// read lands in are present before it, so none of them faults inside it,
// however long the line grows.
TEST(InputLines, ReadsLandInPagesAlreadyPresent) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t read_size = 1024 * 1024;
    PipedInput in;
    in.feed("{\"id\":1}\n");
    EXPECT_EQ(pages_present(in.lines, 0, read_size), read_size / page);
    EXPECT_EQ(in.take().size(), 1u);
    in.feed("{\"pad\":\"");
    const std::size_t piece = 32 * 1024;
    std::size_t fed = 8;
    for (int i = 0; i < 96; ++i) {
        in.feed(std::string(piece, 'x'));
        fed += piece;
        EXPECT_TRUE(in.take().empty());
    }
    // The buffer grew twice; the last read could have taken up to a read's
    // worth of bytes from where the line then ended.
    ASSERT_GT(in.lines.storage_for_test().size(), 2 * read_size);
    const std::size_t landing = std::min(in.lines.storage_for_test().size(), fed - piece + read_size);
    EXPECT_EQ(pages_present(in.lines, 0, landing), (landing + page - 1) / page);
}

// A long line handed over in many reads arrives whole, next to the short
// lines that share its reads.
TEST(InputLines, LongLinesArriveWholeBetweenShortOnes) {
    PipedInput in;
    const std::size_t piece = 61 * 1024;  // crosses every page and buffer boundary at another offset
    const std::string body(16 * 1024 * 1024 + 7, 'b');
    in.feed("{\"id\":1}\n{\"pad\":\"");
    EXPECT_EQ(in.take(), (std::vector<std::string>{"{\"id\":1}"}));
    for (std::size_t at = 0; at < body.size(); at += piece) {
        in.feed(std::string_view(body).substr(at, piece));
        EXPECT_TRUE(in.take().empty());
    }
    in.feed("\"}\r\n{\"id\":3}\n{\"id\"");
    const std::vector<std::string> lines = in.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "{\"pad\":\"" + body + "\"}");
    EXPECT_EQ(lines[1], "{\"id\":3}");
    in.feed(":4}\n");
    EXPECT_EQ(in.take(), (std::vector<std::string>{"{\"id\":4}"}));
}

}  // namespace
}  // namespace zolvet::lib
