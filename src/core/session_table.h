// The sessions one listener holds: a cap on their number, and room for a
// newcomer made by closing the session idle the longest (one waiting for
// its peer's next command), so no local program can take every descriptor
// by holding connections open. With none idle at the cap the newcomer is
// refused. Any thread; the close callbacks run outside the table's lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace zolvet {

class SessionTable : public std::enable_shared_from_this<SessionTable> {
public:
    // Ends one session from outside: called on whatever thread made room,
    // so it posts the work to the session's own executor.
    using Close = std::function<void()>;

    // A session's place in the table; leaving it (destruction) frees it.
    class Place {
    public:
        Place(Place&& other) noexcept;
        Place& operator=(Place&& other) noexcept;
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        ~Place();

        // The session waits for its peer's next command: a newcomer over
        // the cap may close it. false: it was closed already.
        bool set_idle();
        // The wait is over. false: the session was closed meanwhile and ends.
        bool set_busy();
        // Whether the table closed the session to make room or at a stop.
        bool closed() const;

    private:
        friend class SessionTable;
        Place(std::shared_ptr<SessionTable> table, std::uint64_t id) : table_(std::move(table)), id_(id) {}
        std::shared_ptr<SessionTable> table_;
        std::uint64_t id_ = 0;
    };

    explicit SessionTable(std::size_t max_sessions) : max_sessions_(max_sessions) {}

    // Enters a session (busy). At the cap the longest idle session is closed
    // to make room; with none idle, none: the caller refuses the newcomer.
    std::optional<Place> enter(Close close);
    // Closes every idle session (a listener's stop).
    void close_idle();
    std::size_t size() const;
    std::size_t max_sessions() const { return max_sessions_; }

private:
    struct Entry {
        std::uint64_t id = 0;
        Close close;
        bool idle = false;
        bool closed = false;
        std::chrono::steady_clock::time_point idle_since;
    };
    void leave(std::uint64_t id);
    bool mark(std::uint64_t id, bool idle);
    bool is_closed(std::uint64_t id) const;

    const std::size_t max_sessions_;
    mutable std::mutex mutex_;  // guards entries_ and next_id_
    std::vector<Entry> entries_;
    std::uint64_t next_id_ = 1;
};

}  // namespace zolvet
