// The SMTP server's line input from raw socket bytes, arriving in reads of
// any size: the lines it gives are exactly the input split at LF (one CR
// before the LF dropped), every piece longer than the limit is reported as
// too long instead, and nothing is held beyond the limit. The lines then
// drive a session as the server does: a too-long line inside DATA drops the
// message, and a stored message keeps the size limit.
// Input: a byte for the read sizes, a byte for the line limit, then the bytes.
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <vector>

#include "fuzz/fuzz.h"
#include "mail_catcher/smtp.h"
#include "mail_catcher/smtp_line_reader.h"

namespace asio = boost::asio;
namespace mail = zolvet::mail_catcher;

namespace {

constexpr std::uint64_t kMessageLimit = 4096;

// A peer that sends the bytes in reads of 1..cycle bytes, then ends.
class ChunkedPeer {
public:
    ChunkedPeer(asio::io_context& io, std::string_view bytes, std::size_t cycle)
        : io_(io), bytes_(bytes), cycle_(cycle) {}

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& into) {
                boost::system::error_code ec;
                std::size_t n = 0;
                if (at_ == bytes_.size()) {
                    ec = asio::error::eof;
                } else {
                    const std::size_t want = std::min(reads_++ % cycle_ + 1, bytes_.size() - at_);
                    n = asio::buffer_copy(into, asio::buffer(bytes_.data() + at_, want));
                    at_ += n;
                }
                asio::post(io_, [handler = std::move(handler), ec, n]() mutable { std::move(handler)(ec, n); });
            },
            token, buffers);
    }

private:
    asio::io_context& io_;
    std::string_view bytes_;
    std::size_t cycle_;
    std::size_t at_ = 0;
    std::size_t reads_ = 0;
};

struct Watch {
    bool timed_out = false;
};

struct Read {
    mail::LineStatus status;
    std::string line;
    bool operator==(const Read&) const = default;
};

// What the reader must give for these bytes.
std::vector<Read> expected_reads(std::string_view bytes, std::size_t limit) {
    std::vector<Read> out;
    for (;;) {
        const std::size_t lf = bytes.find('\n');
        std::string_view piece = bytes.substr(0, lf);
        if (lf == std::string_view::npos) {
            if (piece.size() > limit) {
                out.push_back({mail::LineStatus::TooLong, {}});
            } else if (!piece.empty()) {
                out.push_back({mail::LineStatus::Line, std::string(piece)});
            }
            out.push_back({mail::LineStatus::End, {}});
            return out;
        }
        if (piece.size() > limit) {
            out.push_back({mail::LineStatus::TooLong, {}});
        } else {
            if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
            out.push_back({mail::LineStatus::Line, std::string(piece)});
        }
        bytes.remove_prefix(lf + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t cycle = data[0] % 32 + 1;
    const std::size_t limit = data[1] % 8 == 0 ? mail::SmtpSessionLimits{}.max_line_bytes : data[1] % 64 + 1;
    const std::string_view bytes = zolvet::fuzz::as_text(data + 2, size - 2);

    asio::io_context io;
    ChunkedPeer peer(io, bytes, cycle);
    Watch watch;
    std::vector<Read> reads;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            mail::LineReader reader(peer, watch);
            std::string_view line;
            for (;;) {
                const mail::LineStatus status = co_await reader.read_line(line, limit);
                FUZZ_CHECK(line.size() <= limit);
                FUZZ_CHECK(status == mail::LineStatus::Line || line.empty());
                reads.push_back({status, std::string(line)});
                if (status != mail::LineStatus::Line && status != mail::LineStatus::TooLong) co_return;
            }
        },
        asio::detached);
    io.run();
    FUZZ_CHECK(reads == expected_reads(bytes, limit));

    mail::SmtpSession session(kMessageLimit);
    bool dropped_in_data = false;
    for (const Read& read : reads) {
        if (read.status == mail::LineStatus::TooLong) {
            if (session.phase == mail::SmtpPhase::Data) {
                session.too_big = true;  // as the server does with a too-long line inside DATA
                std::string().swap(session.transaction.data);
                dropped_in_data = true;
            }
            continue;
        }
        if (read.status != mail::LineStatus::Line) break;
        auto outcome = mail::handle_smtp_line(session, read.line);
        if (outcome.kind == mail::SmtpOutcome::Kind::Store) {
            FUZZ_CHECK(!dropped_in_data);
            FUZZ_CHECK(outcome.transaction.data.size() <= kMessageLimit);
        }
        if (session.phase != mail::SmtpPhase::Data) dropped_in_data = false;
        if (outcome.kind == mail::SmtpOutcome::Kind::Quit) break;
    }
    return 0;
}
