#include "ssh/term/pty_capture.h"

#include <charconv>
#include <mutex>
#include <utility>

#include "terminal/utf8_carry.h"

namespace zolvet::ssh {

namespace {

// "-2147483648" is the longest status a shell can print.
constexpr std::size_t kStatusMax = 11;

std::mutex g_factory_mutex;
PtyCaptureFactory g_factory;

std::string as_text(const std::string& bytes) {
    std::string carry;
    std::string text = terminal::utf8_carry_split(carry, bytes);
    text += terminal::utf8_carry_flush(carry);
    return text;
}

}  // namespace

std::unique_ptr<PtyCapture> make_pty_capture(std::string start_mark, std::string end_mark, std::size_t limit) {
    {
        std::lock_guard lock(g_factory_mutex);
        if (g_factory) return g_factory(std::move(start_mark), std::move(end_mark), limit);
    }
    return std::make_unique<MarkerPtyCapture>(std::move(start_mark), std::move(end_mark), limit);
}

void set_pty_capture_factory(PtyCaptureFactory factory) {
    std::lock_guard lock(g_factory_mutex);
    g_factory = std::move(factory);
}

MarkerPtyCapture::MarkerPtyCapture(std::string start_mark, std::string end_mark, std::size_t limit)
    : start_(std::move(start_mark)), end_(std::move(end_mark)), limit_(limit) {}

std::optional<CapturedCommand> MarkerPtyCapture::feed(std::string_view bytes) {
    if (stage_ == Stage::Done) return std::nullopt;
    window_.append(bytes);
    if (stage_ == Stage::Start) {
        std::size_t at = window_.find(start_);
        if (at == std::string::npos) {
            // Keep only what may still be the beginning of the mark.
            if (window_.size() >= start_.size()) window_.erase(0, window_.size() - start_.size() + 1);
            return std::nullopt;
        }
        window_.erase(0, at + start_.size());
        stage_ = Stage::Output;
    }
    if (stage_ == Stage::Output) {
        std::size_t at = window_.find(end_);
        std::size_t take = at == std::string::npos
                               ? (window_.size() >= end_.size() ? window_.size() - end_.size() + 1 : 0)
                               : at;
        if (output_.size() < limit_) output_.append(window_, 0, std::min(take, limit_ - output_.size()));
        if (at == std::string::npos) {
            window_.erase(0, take);
            return std::nullopt;
        }
        window_.erase(0, at + end_.size());
        stage_ = Stage::Status;
    }
    // Status: digits (a leading minus allowed) closed by BEL; anything else
    // cannot be a shell's status and ends the capture with -1 rather than
    // leaving the command waiting for its deadline.
    std::size_t bel = window_.find('\x07');
    std::string_view status(window_.data(), std::min(bel, window_.size()));
    if (bel == std::string::npos && status.size() <= kStatusMax) return std::nullopt;
    std::int32_t code = -1;
    if (bel != std::string::npos) {
        std::int32_t parsed = 0;
        auto [end, ec] = std::from_chars(status.data(), status.data() + status.size(), parsed);
        if (ec == std::errc{} && end == status.data() + status.size() && !status.empty()) code = parsed;
    }
    stage_ = Stage::Done;
    window_.clear();
    return CapturedCommand{as_text(output_), code};
}

CapturedCommand MarkerPtyCapture::finish(std::int32_t exit_code) {
    // The bytes held back in case they began the end mark are output too.
    if (stage_ == Stage::Output && output_.size() < limit_) {
        output_.append(window_, 0, std::min(window_.size(), limit_ - output_.size()));
    }
    window_.clear();
    stage_ = Stage::Done;
    return CapturedCommand{as_text(output_), exit_code};
}

std::string capture_start_mark(std::string_view marker) {
    return "\x1b]7771;A;" + std::string(marker) + "\x07";
}

std::string capture_end_mark(std::string_view marker) {
    return "\x1b]7771;Z;" + std::string(marker) + ";";
}

std::string wrap_agent_command(std::string_view command, std::string_view marker) {
    std::string out = "printf '\\033]7771;A;%s\\007' '";
    out += marker;
    out += "'; {\n";
    out += command;
    out += "\n}; printf '\\033]7771;Z;%s;%d\\007' '";
    out += marker;
    out += "' \"$?\"\n";
    return out;
}

}  // namespace zolvet::ssh
