/*
 * Keeps a mutex-guarded list of entries, one for each session that holds a Place, and picks the
 * idle entry to close when a newcomer meets the cap. enter() adds an entry and hands out its
 * Place; the Place reports idle and busy through mark() and takes the entry out through leave().
 * Closing sets a flag and calls the session's callback, so a closed entry stays in the list until
 * its Place goes.
 */
#include "core/session_table.h"

#include <algorithm>

namespace zolvet {

SessionTable::Place::Place(Place&& other) noexcept : table_(std::move(other.table_)), id_(other.id_) {
    // A zero id marks a Place that holds nothing (ids start at 1), so the moved-from one frees no
    // entry.
    other.id_ = 0;
}

SessionTable::Place& SessionTable::Place::operator=(Place&& other) noexcept {
    if (this == &other) return *this;
    // The entry held so far is given up first; after the overwrite its id would be lost and it
    // would stay in the list.
    if (table_ && id_ != 0) table_->leave(id_);
    table_ = std::move(other.table_);
    id_ = other.id_;
    other.id_ = 0;
    return *this;
}

SessionTable::Place::~Place() {
    if (table_ && id_ != 0) table_->leave(id_);
}

bool SessionTable::Place::set_idle() { return table_->mark(id_, true); }
bool SessionTable::Place::set_busy() { return table_->mark(id_, false); }
bool SessionTable::Place::closed() const { return table_->is_closed(id_); }

std::optional<SessionTable::Place> SessionTable::enter(Close close) {
    Close closing;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        // Closed entries are on their way out and hold no place any more.
        auto open = std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.closed; });
        if (static_cast<std::size_t>(open) >= max_sessions_) {
            Entry* longest = nullptr;
            for (Entry& e : entries_) {
                if (e.idle && !e.closed && (!longest || e.idle_since < longest->idle_since)) longest = &e;
            }
            if (!longest) return std::nullopt;
            longest->closed = true;
            longest->idle = false;
            closing = longest->close;
        }
        id = next_id_++;
        entries_.push_back(Entry{id, std::move(close), false, false, {}});
    }
    // Runs after the lock is released: a callback that came back to the table would block on the
    // mutex this thread still held.
    if (closing) closing();
    return Place(shared_from_this(), id);
}

void SessionTable::close_idle() {
    std::vector<Close> closing;
    {
        std::lock_guard lock(mutex_);
        for (Entry& e : entries_) {
            if (!e.idle || e.closed) continue;
            e.closed = true;
            e.idle = false;
            closing.push_back(e.close);
        }
    }
    for (const Close& c : closing) c();
}

std::size_t SessionTable::size() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.closed; }));
}

void SessionTable::leave(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
}

bool SessionTable::mark(std::uint64_t id, bool idle) {
    std::lock_guard lock(mutex_);
    auto found = std::find_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; });
    if (found == entries_.end() || found->closed) return false;
    found->idle = idle;
    if (idle) found->idle_since = std::chrono::steady_clock::now();
    return true;
}

bool SessionTable::is_closed(std::uint64_t id) const {
    std::lock_guard lock(mutex_);
    auto found = std::find_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; });
    // An id no longer listed counts as closed.
    return found == entries_.end() || found->closed;
}

}  // namespace zolvet
