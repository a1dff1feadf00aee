/*
 * Lets one answer out per tracked call, whether the body or the exit comes first. track moves the
 * call's reply functions into a shared Entry and puts wrappers in their place; wrappers and
 * answer_all_closing both race for the entry's answered flag, and only the winner sends. The
 * table's mutex covers the map and the key counter, never a reply.
 */
#include "lib/open_calls.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace zolvet::lib {

namespace {

struct Entry {
    std::string name;
    ReplyFn reply;
    ReplyJsonTextFn reply_json_text;
    // Shared by both reply channels, so an answer through one also closes the other.
    std::atomic<bool> answered{false};
};

}  // namespace

struct OpenCalls::Table {
    std::mutex mu;  // guards open and next_key
    std::unordered_map<std::uint64_t, std::shared_ptr<Entry>> open;
    std::uint64_t next_key = 0;

    // True for the one answer that may go out.
    bool claim(std::uint64_t key, Entry& entry) {
        // The flag decides, not the map: of two threads here, one reads false and goes on, the
        // other reads true and drops its answer. Erasing a key that answer_all_closing has already
        // cleared does nothing.
        if (entry.answered.exchange(true)) return false;
        std::lock_guard<std::mutex> lock(mu);
        open.erase(key);
        return true;
    }
};

OpenCalls::OpenCalls() : table_(std::make_shared<Table>()) {}

void OpenCalls::track(Call& call) {
    auto entry = std::make_shared<Entry>();
    entry->name = call.name;
    entry->reply = std::move(call.reply);
    entry->reply_json_text = std::move(call.reply_json_text);
    std::uint64_t key = 0;
    {
        std::lock_guard<std::mutex> lock(table_->mu);
        key = ++table_->next_key;
        table_->open.emplace(key, entry);
    }
    // The entry, not the table, is what a late answer holds on to.
    std::weak_ptr<Table> table = table_;
    // Once the last handle is gone the table cannot be locked, and the flag alone still keeps a
    // second answer back.
    auto claim = [table, key](Entry& e) {
        if (auto t = table.lock()) return t->claim(key, e);
        return !e.answered.exchange(true);
    };
    call.reply = [entry, claim](bool ok, Json value) {
        if (!claim(*entry)) return;  // answered already (the exit said the program is closing)
        if (entry->reply) entry->reply(ok, std::move(value));
    };
    if (entry->reply_json_text) {
        call.reply_json_text = [entry, claim](std::string text) {
            if (!claim(*entry)) return;
            entry->reply_json_text(std::move(text));
        };
    }
}

std::size_t OpenCalls::answer_all_closing() {
    std::vector<std::shared_ptr<Entry>> open;
    {
        // Copied out so that replies run without the lock; one that came back to this table would
        // otherwise deadlock.
        std::lock_guard<std::mutex> lock(table_->mu);
        for (auto& [key, entry] : table_->open) open.push_back(entry);
        table_->open.clear();
    }
    std::size_t answered = 0;
    for (auto& entry : open) {
        // A body may have claimed its entry since the copy; of three entries with one so claimed,
        // two are answered and counted here.
        if (entry->answered.exchange(true)) continue;
        ++answered;
        if (entry->reply) entry->reply(false, task_failed(entry->name, "the program is closing"));
    }
    return answered;
}

std::size_t OpenCalls::open_count() const {
    std::lock_guard<std::mutex> lock(table_->mu);
    return table_->open.size();
}

}  // namespace zolvet::lib
