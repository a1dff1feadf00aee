// The writes of an FTP or FTPS chunked upload's staging file. Each piece is
// appended on the blocking pool while the interface sends the next one, one
// write at a time and in the order the pieces came. A failed write is kept:
// the next piece and the finish report it, and nothing more is written.
// Used by the chunk and finish commands under the upload's slot lock.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "core/unique_fd.h"

namespace zolvet {
class Runtime;
}

namespace zolvet::ftp {

// A block a piece is decoded into, grown when a piece needs more and kept
// from piece to piece: a new block of megabytes per piece costs fresh pages,
// and wiping it, every time.
struct PieceBuffer {
    std::unique_ptr<std::byte[]> bytes;
    std::size_t room = 0;
};

class StagingWriter {
public:
    StagingWriter() = default;
    explicit StagingWriter(UniqueFd fd);

    // Where the next piece is decoded: never the block a write still reads.
    PieceBuffer& next_buffer();

    // Waits, without holding a worker, for the write in flight. Answers the
    // first failed write's text ("buffering chunk failed: ..."), which every
    // later call answers too, or nothing when every piece so far is written.
    boost::asio::awaitable<std::optional<std::string>> settle(Runtime& runtime);

    // Starts appending the first `size` bytes of next_buffer(). Only after
    // settle() answered nothing: a write is never started beside another.
    void start(Runtime& runtime, std::size_t size);

    // Lets go of the file: it closes once a write still in flight has ended.
    void close();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace zolvet::ftp
