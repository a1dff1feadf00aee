// The copy loop shared by uploads and downloads: two buffers, the cancel
// flag checked before every read and every write, a stall rule for waits
// that end without progress, and throttled progress events.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ftp/transfers/registry.h"

namespace zolvet::ftp {

// Each of the two buffers of a transfer. Large pieces let the SFTP layer keep
// many requests in flight and cost the sockets fewer waits; two of them keep
// a transfer's memory far below what a host may grow by.
inline constexpr std::size_t kTransferBufferBytes = 1024 * 1024;
inline constexpr std::chrono::milliseconds kProgressInterval{100};
inline constexpr std::chrono::seconds kStallLimit{120};

// One read or write of a side of the copy.
struct IoStep {
    enum class Kind { Ok, Interrupted, WouldBlock, Failed };
    Kind kind = Kind::Ok;
    std::size_t bytes = 0;
    std::string error;  // the detail of a failure

    static IoStep ok(std::size_t n) { return {Kind::Ok, n, {}}; }
    static IoStep interrupted() { return {Kind::Interrupted, 0, {}}; }
    static IoStep would_block() { return {Kind::WouldBlock, 0, {}}; }
    static IoStep failed(std::string detail) { return {Kind::Failed, 0, std::move(detail)}; }
};

// The clock and the stall limit; tests replace both.
struct LoopTiming {
    std::function<TransferClock::time_point()> now = [] { return TransferClock::now(); };
    TransferClock::duration stall_limit = kStallLimit;
};

struct LoopOutcome {
    bool canceled = false;
    std::optional<std::string> error;  // set when a step failed
};

namespace copy_detail {

// One piece read: its size (0 at the end), or how the loop ends.
struct Piece {
    std::size_t bytes = 0;
    std::optional<LoopOutcome> end;
};

// While a piece is written and the next read: a writer that ends the loop
// (canceled, failed or threw) stops the reader at once, so a failed write is
// not held up by a read waiting on a silent peer. A reader that ends lets the
// write finish: the piece read before it still counts.
struct WriterEndsBoth {
    boost::asio::cancellation_type_t operator()() const { return boost::asio::cancellation_type::none; }
    boost::asio::cancellation_type_t operator()(const std::exception_ptr& e, const std::optional<LoopOutcome>& end) const {
        return (e || end) ? boost::asio::cancellation_type::all : boost::asio::cancellation_type::none;
    }
    boost::asio::cancellation_type_t operator()(const std::exception_ptr& e, const Piece&) const {
        return e ? boost::asio::cancellation_type::all : boost::asio::cancellation_type::none;
    }
};

}  // namespace copy_detail

inline std::string stall_message() { return "data connection stalled: no progress for 120s"; }

// `read(char*, size)` and `write(const char*, size)` answer awaitable<IoStep>.
// Callers pass named callables (a temporary handed to a coroutine is
// destroyed twice by GCC 12).
//
// Two buffers: while one piece is written, the next is read, so the network
// and the disk work at the same time. Each side keeps its own rules: the
// cancel flag before every read and every write, the stall rule on every
// wait; progress is counted and reported only once a piece is written.
template <class Read, class Write>
boost::asio::awaitable<LoopOutcome> run_copy_loop(const TransferState& state, TransferProgress& progress,
                                                   const LoopTiming& timing, Read& read, Write& write) {
    std::vector<char> buffers[2] = {std::vector<char>(kTransferBufferBytes, 0),
                                    std::vector<char>(kTransferBufferBytes, 0)};
    TransferClock::time_point last_progress = timing.now();
    auto stalled = [&] { return timing.now() - last_progress > timing.stall_limit; };
    using copy_detail::Piece;
    auto read_piece = [&](char* data) -> boost::asio::awaitable<Piece> {
        for (;;) {
            // Before every read, a repeated one too: a read that timed out
            // on a silent peer is where a cancel is seen.
            if (state.canceled.load()) co_return Piece{0, LoopOutcome{true, std::nullopt}};
            IoStep step = co_await read(data, kTransferBufferBytes);
            if (step.kind == IoStep::Kind::Ok) co_return Piece{std::min(step.bytes, kTransferBufferBytes), std::nullopt};
            if (step.kind == IoStep::Kind::Interrupted) continue;
            if (step.kind == IoStep::Kind::WouldBlock) {
                if (stalled()) co_return Piece{0, LoopOutcome{false, stall_message()}};
                continue;
            }
            co_return Piece{0, LoopOutcome{false, "read failed: " + step.error}};
        }
    };
    // One piece written whole; how the loop ends when it cannot be.
    auto write_piece = [&](const char* data, std::size_t n) -> boost::asio::awaitable<std::optional<LoopOutcome>> {
        std::size_t written = 0;
        while (written < n) {
            if (state.canceled.load()) co_return LoopOutcome{true, std::nullopt};
            IoStep step = co_await write(data + written, n - written);
            if (step.kind == IoStep::Kind::Interrupted) continue;
            if (step.kind == IoStep::Kind::WouldBlock) {
                if (stalled()) co_return LoopOutcome{false, stall_message()};
                continue;
            }
            if (step.kind == IoStep::Kind::Failed) co_return LoopOutcome{false, "write failed: " + step.error};
            if (step.bytes == 0) co_return LoopOutcome{false, "write failed: wrote 0 bytes"};
            written += std::min(step.bytes, n - written);
            last_progress = timing.now();
        }
        // Counted here, not once the read beside it ends: a read waiting on
        // a silent peer must not hold back the progress of what was written.
        last_progress = timing.now();
        progress.transferred += n;
        TransferClock::time_point now = timing.now();
        if (now - progress.last_event >= kProgressInterval) {
            progress.last_event = now;
            emit_transfer_progress(progress, false, std::nullopt, false);
        }
        co_return std::nullopt;
    };
    int current = 0;
    Piece piece = co_await read_piece(buffers[current].data());
    for (;;) {
        if (piece.end) co_return *piece.end;
        if (piece.bytes == 0) co_return LoopOutcome{false, std::nullopt};
        const std::size_t n = piece.bytes;
        const char* data = buffers[current].data();
        current ^= 1;
        // The write goes first: when the writing side blocks in the system
        // (a local file), the reading side's data still arrives in the
        // socket's buffer meanwhile.
        auto executor = co_await boost::asio::this_coro::executor;
        auto both = co_await boost::asio::experimental::make_parallel_group(
                        boost::asio::co_spawn(executor, write_piece(data, n), boost::asio::deferred),
                        boost::asio::co_spawn(executor, read_piece(buffers[current].data()), boost::asio::deferred))
                        .async_wait(copy_detail::WriterEndsBoth{}, boost::asio::use_awaitable);
        if (std::get<1>(both)) std::rethrow_exception(std::get<1>(both));
        // A written piece counted already: a read that failed after it
        // changes nothing about what was sent.
        if (std::get<2>(both)) co_return *std::get<2>(both);
        if (std::get<3>(both)) std::rethrow_exception(std::get<3>(both));
        piece = std::move(std::get<4>(both));
    }
}

}  // namespace zolvet::ftp
