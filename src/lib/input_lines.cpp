#include "lib/input_lines.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <cstring>

namespace zolvet::lib {
namespace {

constexpr std::size_t kReadSize = 64 * 1024;

}  // namespace

void InputLines::make_room(std::size_t wanted) {
    if (buffer_.size() - end_ >= wanted) return;
    const std::size_t used = end_ - begin_;
    if (begin_ > 0 && buffer_.size() - used >= wanted && begin_ >= used) {
        // Moving the unfinished line to the front frees at least as much as
        // it moves, so the moves add up to no more than what was read.
        std::memmove(chars(), chars() + begin_, used);
        OPENSSL_cleanse(chars() + used, end_ - used);
    } else {
        // The old buffer is wiped as it is freed.
        SecretBytes bigger(std::max(buffer_.size() * 2, used + wanted));
        if (used > 0) std::memcpy(bigger.data(), chars() + begin_, used);
        buffer_ = std::move(bigger);
    }
    scanned_ -= begin_;
    begin_ = 0;
    end_ = used;
}

ssize_t InputLines::read_from(int fd) {
    make_room(kReadSize);
    ssize_t got = ::read(fd, chars() + end_, buffer_.size() - end_);
    if (got > 0) end_ += static_cast<std::size_t>(got);
    return got;
}

void InputLines::for_each_line(const std::function<bool(std::string_view line)>& on_line) {
    while (scanned_ < end_) {
        auto* nl = static_cast<char*>(std::memchr(chars() + scanned_, '\n', end_ - scanned_));
        if (!nl) {
            searched_ += end_ - scanned_;
            scanned_ = end_;
            break;
        }
        const std::size_t line_end = static_cast<std::size_t>(nl - chars());
        searched_ += line_end + 1 - scanned_;
        std::string_view line(chars() + begin_, line_end - begin_);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        bool go_on = true;
        if (line.find_first_not_of(" \t") != std::string_view::npos) go_on = on_line(line);
        OPENSSL_cleanse(chars() + begin_, line_end + 1 - begin_);
        begin_ = scanned_ = line_end + 1;
        if (!go_on) break;
    }
    if (begin_ == end_) begin_ = end_ = scanned_ = 0;
}

void InputLines::finish(const std::function<bool(std::string_view line)>& on_line) {
    if (begin_ < end_) {
        std::string_view line(chars() + begin_, end_ - begin_);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find_first_not_of(" \t") != std::string_view::npos) on_line(line);
        OPENSSL_cleanse(chars() + begin_, end_ - begin_);
    }
    begin_ = end_ = scanned_ = 0;
}

}  // namespace zolvet::lib
