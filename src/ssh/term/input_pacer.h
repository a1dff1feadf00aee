// Paces the input of one SSH terminal against what its server reported
// written. Used by the terminal's reader coroutine alone.
//
// A server whose terminal is in line mode with echo off sends, for each
// write to that terminal, an "ignore" message as long as the write (it
// hides that nothing is echoed). It writes all it holds at once, so input
// piled up there comes back as one message larger than libssh2 can read
// (its packets end near 35,000 bytes), and the session is lost. So input
// goes out at most kUnreportedLimit ahead of what such a server reported
// written, and also at first, until it shows whether it reports at all.
//
// OpenSSH's server reports no write that begins with a carriage return.
// Its writes begin wherever the terminal last stopped taking bytes, so in
// lines that begin with one (or whose length divides the terminal's buffer
// steps) every write may go unreported while the server keeps up. When the
// limit is reached, a probe of one piece goes: if the server reports
// exactly that piece, it held nothing else, so everything before it was
// written. A probe that draws no report is tried again after kProbeWait.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zolvet::ssh {

// How long the next piece of terminal input is: at most `limit` bytes (at
// least one), plus the carriage returns that follow it, up to
// kCarriageReturnCarry more, so that a piece starts with one only at the
// start of the input or after a longer run of them.
inline constexpr std::size_t kCarriageReturnCarry = 1'024;
std::size_t input_piece_length(std::string_view rest, std::size_t limit);

class InputPacer {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::uint64_t kUnreportedLimit = 16 * 1024;
    // Without a report or output this long after a first piece, the server
    // does not report (echo on, or a program reading raw input).
    static constexpr auto kFirstReportWait = std::chrono::seconds(2);
    // A reporting server silent this long while input waits: the terminal
    // may have left line mode; one more piece goes, then as at first.
    static constexpr auto kQuietWait = std::chrono::seconds(5);
    // A probe not reported within this went into a write the server did not
    // report (it still held earlier input); the next one may go.
    static constexpr auto kProbeWait = std::chrono::milliseconds(200);

    // New input begins; `reported` is the session's count so far.
    void start(Clock::time_point now, std::uint64_t reported);
    // The remote side printed something after input went out: it does not
    // stand in for an echo with reports.
    void output_seen();
    // How many bytes may go now (0: wait, at most until wake_at()). A 1 may
    // be a probe: the piece sent next is then taken as one.
    std::uint64_t allowance(Clock::time_point now, std::uint64_t reported);
    // A piece of `n` bytes went out; `reported` is the count after its write.
    void sent(Clock::time_point now, std::size_t n, std::uint64_t reported);
    Clock::time_point wake_at() const;

private:
    enum class Mode { Unknown, Reporting, Free };
    struct Probe {
        std::uint64_t reported_before = 0;  // the session's count when it went
        std::uint64_t length = 0;
        Clock::time_point at{};
    };
    void take_reports(Clock::time_point now, std::uint64_t reported);
    bool full() const { return sent_ - acked_ >= kUnreportedLimit; }

    Mode mode_ = Mode::Free;
    std::uint64_t sent_ = 0;
    std::uint64_t acked_ = 0;
    std::uint64_t seen_ = 0;
    Clock::time_point since_{};   // the last piece or report outside probes
    bool probe_granted_ = false;  // the last allowance was a probe's
    std::optional<Probe> probe_;  // the probe awaiting its report
};

}  // namespace zolvet::ssh
