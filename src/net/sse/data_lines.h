// Reads an event-stream body line by line and yields the content of every
// "data:" line, exactly as written: lines end at LF (one CR before it is
// dropped), and only the unfinished last line is kept between chunks.
// A line is bounded: a peer that never sends a line feed would otherwise
// grow the unfinished line without end.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/error.h"
#include "core/utf8.h"

namespace zolvet::sse_stream {

// Far above any line a provider sends (one JSON piece of an answer).
inline constexpr std::size_t kMaxLineBytes = std::size_t{16} << 20;

class DataLineReader {
public:
    explicit DataLineReader(std::size_t max_line_bytes = kMaxLineBytes) : max_line_(max_line_bytes) {}

    // Calls `on_data(std::string)` for each complete "data:" line in `chunk`.
    // Throws Error for a line longer than the bound, wherever the chunks cut it.
    template <class OnData>
    void feed(std::string_view chunk, OnData&& on_data) {
        std::size_t start = 0;
        for (std::size_t lf = chunk.find('\n'); lf != std::string_view::npos; lf = chunk.find('\n', start)) {
            std::string_view piece = chunk.substr(start, lf - start);
            start = lf + 1;
            check_length(piece.size());
            if (pending_.empty()) {
                handle(drop_one_cr(piece), on_data);
            } else {
                pending_.append(piece);
                handle(drop_one_cr(pending_), on_data);
                pending_.clear();
            }
        }
        check_length(chunk.size() - start);
        pending_.append(chunk.substr(start));
    }

    // The body ended: a last line without LF counts too, without its CRs.
    template <class OnData>
    void finish(OnData&& on_data) {
        if (pending_.empty()) return;
        std::string line = utf8_lossy(pending_);
        pending_.clear();
        while (!line.empty() && line.back() == '\r') line.pop_back();
        handle(line, on_data);
    }

private:
    static std::string_view drop_one_cr(std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
    }

    template <class OnData>
    static void handle(std::string_view line, OnData& on_data) {
        constexpr std::string_view kData = "data:";
        if (!line.starts_with(kData)) return;
        line.remove_prefix(kData.size());
        if (line.starts_with(' ')) line.remove_prefix(1);
        // The prefix is ASCII, so decoding the rest alone repairs the same bytes.
        on_data(utf8_lossy(line));
    }

    // Before `more` bytes of the current line are taken (the CR before its
    // LF counts too).
    void check_length(std::size_t more) const {
        if (more > max_line_ || pending_.size() > max_line_ - more) {
            throw Error(fmt::format("event stream line longer than {} bytes", max_line_));
        }
    }

    std::size_t max_line_;
    std::string pending_;  // bytes after the last LF
};

}  // namespace zolvet::sse_stream
