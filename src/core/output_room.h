// How far the reader of the program's output (the host's standard output,
// the desktop's interface page) is behind: the bytes written for it and not
// yet taken. A producer whose rate a peer sets (a WebSocket, an event
// stream, a terminal) asks for room before it reads more from its peer, so
// a fast peer and a slow reader cost a bounded amount of memory; answers
// are never held back. Any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace zolvet {

class OutputRoom {
public:
    // No room from `high` bytes waiting on; room again below `low`.
    explicit OutputRoom(std::size_t high = kDefaultHigh, std::size_t low = kDefaultLow) : high_(high), low_(low) {}
    OutputRoom(const OutputRoom&) = delete;
    OutputRoom& operator=(const OutputRoom&) = delete;

    static constexpr std::size_t kDefaultHigh = 8 * 1024 * 1024;
    static constexpr std::size_t kDefaultLow = 4 * 1024 * 1024;

    // Bytes handed to the reader's queue, and bytes it took.
    void added(std::size_t bytes);
    void taken(std::size_t bytes);

    bool has_room() const;
    // Calls `ready` once, on this thread at once when there is room,
    // otherwise on the thread that makes room (or that calls open()).
    void when_room(std::function<void()> ready);
    // From now on there is always room: the reader has gone or the program
    // ends, and nobody may be left waiting.
    void open();

    std::size_t waiting_bytes() const;

private:
    void release_locked(std::unique_lock<std::mutex>& lock);

    const std::size_t high_;
    const std::size_t low_;
    mutable std::mutex mu_;  // guards the members below
    std::size_t bytes_ = 0;
    bool full_ = false;  // reached high_ and not yet back under low_
    bool open_ = false;
    std::vector<std::function<void()>> waiting_;
};

}  // namespace zolvet
