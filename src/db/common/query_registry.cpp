/*
 * Keeps two process-wide maps under one key form: stop signals for queries that can be told to
 * stop, and records of running queries with their connection and server connection id. Lookups
 * rebuild the key with query_key(), so an entry is found only if it was registered under that same
 * form. The guards' destructors take entries out again. Each map has its own lock, held for one
 * operation only.
 */
#include "db/common/query_registry.h"

#include <atomic>

#include <vector>

namespace zolvet::db_common {
namespace {

template <class Value>
class KeyedMap {
public:
    void insert(const std::string& key, Value value) {
        std::lock_guard<std::mutex> lock(mu_);
        entries_.insert_or_assign(key, std::move(value));
    }
    void remove(const std::string& key) {
        std::lock_guard<std::mutex> lock(mu_);
        entries_.erase(key);
    }
    // Answers a copy, so the result stays usable after another thread removes or replaces the
    // entry.
    std::optional<Value> find(const std::string& key) const {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = entries_.find(key);
        if (it == entries_.end()) return std::nullopt;
        return it->second;
    }

private:
    mutable std::mutex mu_;  // guards entries_
    std::map<std::string, Value> entries_;
};

KeyedMap<std::shared_ptr<StopSignal>>& stop_registry() {
    static KeyedMap<std::shared_ptr<StopSignal>> registry;
    return registry;
}

KeyedMap<RunningQuery>& running_registry() {
    static KeyedMap<RunningQuery> registry;
    return registry;
}

}  // namespace

// A missing or empty query id gives no key, so such a query cannot be looked up or stopped. The
// separator keeps pairs apart: "ab" with "c" and "a" with "bc" would otherwise both give "abc".
std::optional<std::string> query_key(std::string_view extension_id, const std::optional<std::string>& query_id) {
    if (!query_id || query_id->empty()) return std::nullopt;
    std::string key;
    key.reserve(extension_id.size() + 1 + query_id->size());
    key.append(extension_id).push_back('\x1F');
    key.append(*query_id);
    return key;
}

std::uint64_t StopSignal::listen(Listener listener) {
    std::lock_guard<std::mutex> lock(mu_);
    std::uint64_t id = next_id_++;
    listeners_.emplace(id, std::move(listener));
    return id;
}

void StopSignal::unlisten(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    listeners_.erase(id);
}

// Listeners are copied under the lock and called outside it, so one may call listen() or
// unlisten() without deadlock. A listener removed after the copy still runs once.
void StopSignal::fire() {
    std::vector<Listener> present;
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (const auto& [id, listener] : listeners_) present.push_back(listener);
    }
    for (const auto& listener : present) listener();
}

QueryStopGuard::~QueryStopGuard() {
    if (key_) stop_registry().remove(*key_);
}

void register_stop_signal(const std::string& key, std::shared_ptr<StopSignal> signal) {
    stop_registry().insert(key, std::move(signal));
}

std::shared_ptr<StopSignal> stop_signal_for_test(const std::string& key) {
    return stop_registry().find(key).value_or(nullptr);
}

bool stop_waiting_query(std::string_view extension_id, std::string_view query_id) {
    auto key = query_key(extension_id, std::string(query_id));
    if (!key) return false;
    // This shared pointer keeps the signal alive through fire(), even if its entry is removed
    // meanwhile.
    auto signal = stop_registry().find(*key);
    if (!signal) return false;
    (*signal)->fire();
    return true;
}

RunningQueryGuard::~RunningQueryGuard() {
    if (key_) running_registry().remove(*key_);
}

RunningQueryGuard register_running_query(const std::string& key, std::string conn_id,
                                         std::int64_t server_connection_id) {
    // Tells apart successive queries under one key: if the first got token 1 and its replacement
    // 2, a check with 1 answers false.
    static std::atomic<std::uint64_t> next_token{1};
    running_registry().insert(key, RunningQuery{std::move(conn_id), server_connection_id, next_token++});
    return RunningQueryGuard(key);
}

std::optional<RunningQuery> lookup_running_query(std::string_view extension_id, std::string_view query_id) {
    auto key = query_key(extension_id, std::string(query_id));
    if (!key) return std::nullopt;
    return running_registry().find(*key);
}

bool running_query_still_current(std::string_view extension_id, std::string_view query_id, std::uint64_t token) {
    auto now = lookup_running_query(extension_id, query_id);
    return now && now->token == token;
}

}  // namespace zolvet::db_common
