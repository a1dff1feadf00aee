#include "net/http/whole_body.h"

#include <openssl/crypto.h>

namespace zolvet::http {

boost::asio::awaitable<WholeBody> read_whole_body(Transfer& transfer, std::size_t limit,
                                                  std::optional<Clock::time_point> deadline) {
    WholeBody out;
    for (;;) {
        BodyRead got = co_await transfer.read(deadline);
        bool over = false;
        for (auto& piece : got.pieces) {
            over = over || piece.size() > limit - out.bytes.size();
            if (!over) out.bytes.append(piece);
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
