#include "ssh/term/input_pacer.h"

#include <algorithm>
#include <limits>

namespace zolvet::ssh {

std::size_t input_piece_length(std::string_view rest, std::size_t limit) {
    std::size_t n = std::min(rest.size(), std::max<std::size_t>(limit, 1));
    // Carry a run of carriage returns over into this piece, so the next one
    // does not begin with one: OpenSSH's server sends no "ignore" report for a
    // write that does, and the pacer would have to probe for it.
    std::size_t most = std::min(rest.size(), n + kCarriageReturnCarry);
    while (n < most && rest[n] == '\r') ++n;
    return n;
}

void InputPacer::start(Clock::time_point now, std::uint64_t reported) {
    mode_ = Mode::Unknown;
    sent_ = acked_ = 0;
    seen_ = reported;
    since_ = now;
    probe_granted_ = false;
    probe_.reset();
}

void InputPacer::output_seen() {
    if (mode_ == Mode::Unknown && sent_ > 0) mode_ = Mode::Free;
}

void InputPacer::take_reports(Clock::time_point now, std::uint64_t reported) {
    if (reported <= seen_) return;
    if (probe_ && reported - probe_->reported_before == probe_->length) {
        // The probe was written alone: the server held nothing before it.
        acked_ = sent_;
    } else {
        acked_ = std::min(sent_, acked_ + (reported - seen_));
    }
    probe_.reset();
    seen_ = reported;
    mode_ = Mode::Reporting;
    since_ = now;
}

std::uint64_t InputPacer::allowance(Clock::time_point now, std::uint64_t reported) {
    take_reports(now, reported);
    probe_granted_ = false;
    if (mode_ == Mode::Free) return std::numeric_limits<std::uint64_t>::max();
    if (!full()) return kUnreportedLimit - (sent_ - acked_);
    if (mode_ == Mode::Unknown && now - since_ >= kFirstReportWait) {
        mode_ = Mode::Free;
        return std::numeric_limits<std::uint64_t>::max();
    }
    if (mode_ == Mode::Reporting && now - since_ >= kQuietWait) {
        mode_ = Mode::Unknown;
        acked_ = sent_;
        since_ = now;
        probe_.reset();
        return kUnreportedLimit;
    }
    if (!probe_ || now - probe_->at >= kProbeWait) {
        probe_granted_ = true;
        return 1;
    }
    return 0;
}

void InputPacer::sent(Clock::time_point now, std::size_t n, std::uint64_t reported) {
    // Reports taken inside this write are of earlier writes.
    take_reports(now, reported);
    sent_ += n;
    if (probe_granted_) {
        // A probe keeps the quiet time running: a server that stopped
        // reporting does not answer probes either.
        probe_ = Probe{reported, n, now};
        probe_granted_ = false;
        return;
    }
    since_ = now;
}

InputPacer::Clock::time_point InputPacer::wake_at() const {
    Clock::time_point at = since_ + (mode_ == Mode::Unknown ? kFirstReportWait : kQuietWait);
    if (probe_) at = std::min(at, probe_->at + kProbeWait);
    return at;
}

}  // namespace zolvet::ssh
