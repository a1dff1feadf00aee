// The two process-wide registries keyed by the query key
// ("<extension id>\x1F<query id>"): the stop signals of waiting query
// commands, and the server connections that run MySQL or Postgres queries
// (so a stop can cancel them on the server). Each operation holds its map's
// lock for the operation only. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zolvet::db_common {

// Nothing when the query id is absent or empty: such a call cannot be stopped.
std::optional<std::string> query_key(std::string_view extension_id, const std::optional<std::string>& query_id);

// Firing wakes the listeners present at that moment; a firing without
// listeners is not remembered.
class StopSignal {
public:
    using Listener = std::function<void()>;
    std::uint64_t listen(Listener listener);
    void unlisten(std::uint64_t id);
    void fire();

private:
    std::mutex mu_;  // guards listeners_ and next_id_
    std::map<std::uint64_t, Listener> listeners_;
    std::uint64_t next_id_ = 0;
};

// Removes its key from the stop registry when released, whatever the reason.
class QueryStopGuard {
public:
    explicit QueryStopGuard(std::optional<std::string> key) : key_(std::move(key)) {}
    QueryStopGuard(const QueryStopGuard&) = delete;
    QueryStopGuard& operator=(const QueryStopGuard&) = delete;
    ~QueryStopGuard();

private:
    std::optional<std::string> key_;
};

// Registers `signal` under `key`, replacing an earlier one.
void register_stop_signal(const std::string& key, std::shared_ptr<StopSignal> signal);
std::shared_ptr<StopSignal> stop_signal_for_test(const std::string& key);

// Fires the signal of the query; true when one was registered. The entry
// stays: the waiting command removes it itself.
bool stop_waiting_query(std::string_view extension_id, std::string_view query_id);

struct RunningQuery {
    std::string conn_id;
    std::int64_t server_connection_id = 0;
    // Unique per registration: tells this run from a later one of the same
    // query key (or on the same server connection).
    std::uint64_t token = 0;
};

// Removes its key from the running-query registry when released.
class RunningQueryGuard {
public:
    explicit RunningQueryGuard(std::string key) : key_(std::move(key)) {}
    RunningQueryGuard(RunningQueryGuard&& other) noexcept : key_(std::exchange(other.key_, std::nullopt)) {}
    RunningQueryGuard(const RunningQueryGuard&) = delete;
    RunningQueryGuard& operator=(const RunningQueryGuard&) = delete;
    ~RunningQueryGuard();

private:
    std::optional<std::string> key_;
};

[[nodiscard]] RunningQueryGuard register_running_query(const std::string& key, std::string conn_id,
                                                       std::int64_t server_connection_id);
std::optional<RunningQuery> lookup_running_query(std::string_view extension_id, std::string_view query_id);
// True while the registration `token` of the query is still recorded (its
// run has not ended), so its server connection still runs that query.
bool running_query_still_current(std::string_view extension_id, std::string_view query_id, std::uint64_t token);

}  // namespace zolvet::db_common
