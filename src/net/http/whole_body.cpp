/*
 * Collects a transfer's body piece by piece up to a limit, wiping every piece, including those
 * past the limit.
 */
#include "net/http/whole_body.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace zolvet::http {

boost::asio::awaitable<WholeBody> read_whole_body(Transfer& transfer, std::size_t limit,
                                                  std::optional<Clock::time_point> deadline) {
    WholeBody out;
    for (;;) {
        BodyRead got = co_await transfer.read(deadline);
        bool over = false;
        for (auto& piece : got.pieces) {
            if (!over) {
                // Cannot wrap, since `bytes` never outgrows `limit`. With limit 10 and 8 bytes
                // kept, a 5-byte piece adds 2 and sets `over`; a body of exactly 10 is Complete.
                const std::size_t room = limit - out.bytes.size();
                over = piece.size() > room;
                out.bytes.append(piece, 0, std::min(room, piece.size()));
            }
            OPENSSL_cleanse(piece.data(), piece.size());
        }
        if (over) {
            out.end = WholeBody::End::TooLarge;
            co_return out;
        }
        if (got.cancelled) {
            out.end = WholeBody::End::Cancelled;
            co_return out;
        }
        if (got.end) co_return out;
    }
}

}  // namespace zolvet::http
