#include "lib/input_lines.h"

#include <openssl/crypto.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace zolvet::lib {
namespace {

// As much as the host's input pipe holds: one read empties it.
constexpr std::size_t kReadSize = 1024 * 1024;

}  // namespace

InputLines::~InputLines() {
    if (!data_) return;
    OPENSSL_cleanse(data_ + begin_, end_ - begin_);
    ::munmap(data_, capacity_);
}

void InputLines::make_room(std::size_t wanted) {
    if (capacity_ - end_ >= wanted) return;
    const std::size_t used = end_ - begin_;
    if (begin_ > 0) {
        // The unfinished line moves to the front; the moves add up to no
        // more than what was read, since a move either frees at least as
        // much as it moves or comes before the buffer doubles.
        std::memmove(chars(), chars() + begin_, used);
        OPENSSL_cleanse(chars() + used, end_ - used);
        scanned_ -= begin_;
        begin_ = 0;
        end_ = used;
        if (capacity_ - end_ >= wanted) return;
    }
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::size_t size = std::max(capacity_ * 2, used + wanted);
    size = (size + page - 1) / page * page;
    // Remapping moves the pages themselves: the line is not copied, and the
    // old range is gone rather than left holding it.
    void* grown = data_ ? ::mremap(data_, capacity_, size, MREMAP_MAYMOVE)
                        : ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (grown == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(grown);
    capacity_ = size;
}

ssize_t InputLines::read_from(int fd) {
    make_room(kReadSize);
    // The pages the read lands in are made present first, outside the read:
    // a pipe's reader copies under the lock its writer needs, so pages that
    // fault inside the read stall the writer too, while faulted here they
    // are taken as the writer fills the pipe.
    // Pages once present stay so (remapping moves them along), so short
    // lines cost no call here after the first read.
    const std::size_t upto = std::min(capacity_, end_ + kReadSize);
    if (upto > present_) {
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const std::size_t from = present_ / page * page;
        // Refused by a kernel that predates it: the read faults them in as before.
        (void)::madvise(chars() + from, upto - from, MADV_POPULATE_WRITE);
        present_ = upto;
    }
    ssize_t got = ::read(fd, chars() + end_, std::min(capacity_ - end_, kReadSize));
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
        after_current_ = end_ - (line_end + 1);
        if (line.find_first_not_of(" \t") != std::string_view::npos) go_on = on_line(line);
        after_current_ = 0;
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
