// The copy loop shared by uploads and downloads: one buffer, the cancel
// flag checked before every read and every write, a stall rule for waits
// that end without progress, and throttled progress events.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ftp/transfers/registry.h"

namespace zolvet::ftp {

inline constexpr std::size_t kTransferBufferBytes = 65'536;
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

inline std::string stall_message() { return "data connection stalled: no progress for 120s"; }

// `read(char*, size)` and `write(const char*, size)` answer awaitable<IoStep>.
// Callers pass named callables (a temporary handed to a coroutine is
// destroyed twice by GCC 12).
template <class Read, class Write>
boost::asio::awaitable<LoopOutcome> run_copy_loop(const TransferState& state, TransferProgress& progress,
                                                   const LoopTiming& timing, Read& read, Write& write) {
    std::vector<char> buffer(kTransferBufferBytes, 0);
    TransferClock::time_point last_progress = timing.now();
    auto stalled = [&] { return timing.now() - last_progress > timing.stall_limit; };
    for (;;) {
        std::size_t n = 0;
        for (;;) {
            // Before every read, a repeated one too: a read that timed out
            // on a silent peer is where a cancel is seen.
            if (state.canceled.load()) co_return LoopOutcome{true, std::nullopt};
            IoStep step = co_await read(buffer.data(), buffer.size());
            if (step.kind == IoStep::Kind::Ok) {
                n = step.bytes;
                break;
            }
            if (step.kind == IoStep::Kind::Interrupted) continue;
            if (step.kind == IoStep::Kind::WouldBlock) {
                if (stalled()) co_return LoopOutcome{false, stall_message()};
                continue;
            }
            co_return LoopOutcome{false, "read failed: " + step.error};
        }
        if (n == 0) co_return LoopOutcome{false, std::nullopt};
        std::size_t written = 0;
        while (written < n) {
            if (state.canceled.load()) co_return LoopOutcome{true, std::nullopt};
            IoStep step = co_await write(buffer.data() + written, n - written);
            if (step.kind == IoStep::Kind::Interrupted) continue;
            if (step.kind == IoStep::Kind::WouldBlock) {
                if (stalled()) co_return LoopOutcome{false, stall_message()};
                continue;
            }
            if (step.kind == IoStep::Kind::Failed) co_return LoopOutcome{false, "write failed: " + step.error};
            if (step.bytes == 0) co_return LoopOutcome{false, "write failed: wrote 0 bytes"};
            written += step.bytes;
            last_progress = timing.now();
        }
        last_progress = timing.now();
        progress.transferred += n;
        TransferClock::time_point now = timing.now();
        if (now - progress.last_event >= kProgressInterval) {
            progress.last_event = now;
            emit_transfer_progress(progress, false, std::nullopt, false);
        }
    }
}

}  // namespace zolvet::ftp
