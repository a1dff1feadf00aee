// The one reader of a whole response body into memory: whatever the server
// sends (after the transfer's content decoding), at most `limit` bytes are
// kept. Readers that collect a reply (cloud replies, token answers, refusal
// texts) go through it; streams and downloads take their pieces as they come.
// Called from the coroutine that owns the transfer.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>

#include "net/http/transfer.h"

namespace zolvet::http {

struct WholeBody {
    enum class End {
        Complete,   // the body's end arrived
        TooLarge,   // it passed the limit: `bytes` holds its first `limit` bytes, reading stopped
        Cancelled,  // the transfer was cancelled
    };
    std::string bytes;
    End end = End::Complete;
};

// Reads the rest of the body. Throws Error as Transfer::read does (a read
// failure, "operation timed out" past `deadline`). Each piece read is wiped
// once copied: replies may carry secrets.
boost::asio::awaitable<WholeBody> read_whole_body(Transfer& transfer, std::size_t limit,
                                                  std::optional<Clock::time_point> deadline = std::nullopt);

}  // namespace zolvet::http
