// The headless host's input, split into lines. Lines carry calls, and calls
// carry passphrases and keys: the bytes live in one buffer that is wiped
// behind each line once it has been handled and whenever it moves. Each
// byte is looked at once when searching for line ends, so a line of any
// length costs time in proportion to its length. The buffer is a mapping of
// its own that grows by remapping its pages: a long line is never copied
// into a bigger buffer, and no copy of it is left behind. The pages a read
// lands in are made present before the read, not faulted in during it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string_view>

namespace zolvet::lib {

class InputLines {
public:
    InputLines() = default;
    ~InputLines();
    InputLines(const InputLines&) = delete;
    InputLines& operator=(const InputLines&) = delete;

    // One read(2) from `fd` into the buffer: the byte count, 0 at end of
    // input, -1 on failure (errno set).
    ssize_t read_from(int fd);

    // Hands each complete line, without its "\n" or "\r\n", to `on_line` and
    // wipes it afterwards; lines of blanks only are skipped. Stops after a
    // line for which `on_line` answers false.
    void for_each_line(const std::function<bool(std::string_view line)>& on_line);

    // While on_line runs: whether bytes of the input already read follow the
    // line it was given (more lines, or the start of one).
    bool more_after_current_line() const { return after_current_ > 0; }

    // At the end of the input: hands what follows the last line end, if
    // anything, to `on_line` as the last line (a producer may leave out the
    // final line feed), and wipes it.
    void finish(const std::function<bool(std::string_view line)>& on_line);

    // The whole buffer, used part or not.
    std::string_view storage_for_test() const { return {data_, capacity_}; }
    // How many bytes the search for line ends has looked at so far.
    std::size_t bytes_searched_for_test() const { return searched_; }

private:
    void make_room(std::size_t wanted);
    char* chars() { return data_; }

    // Anonymous pages (zero when new); every byte outside [begin_, end_) is zero.
    char* data_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;  // first byte of the unfinished line
    std::size_t end_ = 0;
    std::size_t scanned_ = 0;  // no line end in [begin_, scanned_)
    std::size_t present_ = 0;  // the pages of [0, present_) are in memory
    std::size_t searched_ = 0;
    std::size_t after_current_ = 0;  // bytes read beyond the line on_line holds
};

}  // namespace zolvet::lib
