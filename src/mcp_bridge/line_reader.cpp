#include "mcp_bridge/line_reader.h"

#include <algorithm>
#include <cerrno>

#include "core/utf8_check.h"
#include "core/white_space.h"

namespace zolvet::mcp_bridge {

namespace {

constexpr std::size_t kReadSize = 65536;

std::optional<std::string> checked(std::string line) {
    if (!is_valid_utf8(line)) return std::nullopt;
    return line;
}

}  // namespace

std::optional<std::string> LineReader::next() {
    for (;;) {
        if (ended_) return std::nullopt;
        std::size_t lf = buffer_.find('\n', std::max(scanned_, start_));
        if (lf != std::string::npos) {
            std::size_t end = lf;
            if (end > start_ && buffer_[end - 1] == '\r') --end;
            std::string line = buffer_.substr(start_, end - start_);
            start_ = lf + 1;
            scanned_ = start_;
            std::optional<std::string> out = checked(std::move(line));
            if (!out) ended_ = true;
            return out;
        }
        // The lines already taken go before reading more, so the buffer
        // holds at most one unfinished line and one read.
        buffer_.erase(0, start_);
        start_ = 0;
        scanned_ = buffer_.size();
        if (chunk_.empty()) chunk_.resize(kReadSize);
        ssize_t got = read_(chunk_.data(), chunk_.size());
        if (got < 0 && errno == EINTR) continue;
        if (got > 0) {
            buffer_.append(chunk_.data(), static_cast<std::size_t>(got));
            continue;
        }
        ended_ = true;
        // A read error ends the input where it stands; the end of input
        // delivers a last line that has no line feed.
        if (got < 0 || buffer_.empty()) return std::nullopt;
        std::string line = std::move(buffer_);
        buffer_.clear();
        return checked(std::move(line));
    }
}

std::string_view message_text(std::string_view line) { return trim_white_space(line); }

}  // namespace zolvet::mcp_bridge
