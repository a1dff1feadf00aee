// The agent's input: one message per line. The main thread reads it; the
// reader keeps only the part of the input that no line has taken yet and
// looks at every byte once.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zolvet::mcp_bridge {

class LineReader {
public:
    // Reads up to `size` bytes into `buffer`: the count, 0 at end of input,
    // negative on an error (EINTR is the caller's to retry).
    using ReadFn = std::function<ssize_t(char* buffer, std::size_t size)>;

    explicit LineReader(ReadFn read) : read_(std::move(read)) {}

    // The next line without its line feed and without one carriage return
    // just before it; the last line may end without a line feed. nullopt at
    // the end of input, on a read error, and for a line that is not valid
    // UTF-8: each of them ends the message loop, and so does every later call.
    std::optional<std::string> next();

private:
    ReadFn read_;
    std::string buffer_;
    std::string chunk_;  // one read's bytes before they join buffer_
    std::size_t start_ = 0;    // where the next line begins in buffer_
    std::size_t scanned_ = 0;  // buffer_ up to here holds no line feed after start_
    bool ended_ = false;
};

// The text of a line that the loop parses: Unicode White_Space trimmed at
// both ends.
std::string_view message_text(std::string_view line);

}  // namespace zolvet::mcp_bridge
