// Saves and loads of a workspace with 5,000 requests in 100 collections, as
// the snapshot commands run them: the first save, an unchanged re-save, a
// one-request change, and a load. Reports the wall time of each and how long
// the account database lock was held (the time spent inside the accessor).
//
//   build/release/bench/workspace_store_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "sync/db/boot.h"
#include "sync/db/sync_db.h"
#include "sync/workspace/snapshot.h"

namespace {

using namespace zolvet;
using Clock = std::chrono::steady_clock;

// Row ids are keys of the whole table, so every workspace gets its own.
Json make_snapshot(const std::string& prefix, int collections, int requests_per_collection) {
    Json snap = Json::object();
    snap["workspaceName"] = "Bench";
    Json cols = Json::array();
    for (int c = 0; c < collections; ++c) {
        Json col = Json::object();
        col["id"] = fmt::format("{}col-{}", prefix, c);
        col["name"] = fmt::format("Collection {}", c);
        Json reqs = Json::array();
        for (int r = 0; r < requests_per_collection; ++r) {
            Json req = Json::object();
            // The id carries both the collection and the request number because r restarts at 0 in
            // each collection: with prefix "bench-0-", request 7 of collection 3 is
            // "bench-0-req-3-7".
            req["id"] = fmt::format("{}req-{}-{}", prefix, c, r);
            req["name"] = fmt::format("Request {}", r);
            req["method"] = "POST";
            req["url"] = fmt::format("http://127.0.0.1:8080/api/v1/items/{}", r);
            req["headers"] = Json::array({Json::object({{"key", "Content-Type"}, {"value", "application/json"}}),
                                          Json::object({{"key", "Accept"}, {"value", "application/json"}})});
            req["body"] = Json::object({{"mode", "raw"}, {"raw", "{\"name\":\"item\",\"qty\":1}"}});
            reqs.push_back(std::move(req));
        }
        col["requests"] = std::move(reqs);
        cols.push_back(std::move(col));
    }
    snap["collections"] = std::move(cols);
    snap["environments"] = Json::array({Json::object({{"id", prefix + "env-1"}, {"name", "dev"}})});
    snap["globalVariables"] = Json::array({Json::object({{"key", "host"}, {"value", "127.0.0.1"}})});
    snap["workspaceVariables"] = Json::array();
    snap["selectedEnvironmentId"] = "env-1";
    snap["schemas"] = Json::object({{"folders", Json::array()}, {"items", Json::array()}});
    return snap;
}

// One run's two durations: wall_ms covers the whole accessor call, lock_ms only the callback
// inside it, so their difference is the time spent getting into and out of the accessor.
struct Timing {
    double wall_ms;
    double lock_ms;
};

// Runs work once through the accessor. The callback captures held by reference and sets it after
// work returns, so the inner clock leaves out any wait for the connection and whatever the
// accessor does after the callback.
template <class F>
Timing timed(sync::SyncDb& db, F&& work) {
    const auto start = Clock::now();
    Clock::duration held{};
    sync::with_sync_conn(db, [&](sync::Connection& conn) {
        const auto locked = Clock::now();
        work(conn);
        held = Clock::now() - locked;
    });
    const auto wall = Clock::now() - start;
    return {std::chrono::duration<double, std::milli>(wall).count(),
            std::chrono::duration<double, std::milli>(held).count()};
}

// Takes the vector by value, so sorting leaves the caller's order alone. It must not be empty,
// since the median and both ends are read unchecked.
void report(const char* name, std::vector<Timing> t) {
    std::sort(t.begin(), t.end(), [](const Timing& a, const Timing& b) { return a.wall_ms < b.wall_ms; });
    // The middle run by wall time: index 2 of 5, and also index 2 of 4, the slower of the two
    // middle runs. The lock time printed beside it is that same run's, not a median of its own.
    const Timing& median = t[t.size() / 2];
    std::printf("%-28s median %9.2f ms (lock held %9.2f ms)   min %9.2f ms   max %9.2f ms\n", name, median.wall_ms,
                median.lock_ms, t.front().wall_ms, t.back().wall_ms);
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number reads as 0 and is raised to 1, which keeps report from getting an
    // empty vector.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    // The process id keeps runs going on at the same time in separate directories; the removal
    // below clears what an earlier process with the same id left.
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("zolvet-ws-bench-{}", ::getpid());
    std::filesystem::remove_all(dir);
    auto boot = sync::boot_sync_db(dir);
    auto& db = *boot.db;

    // Sized with an empty prefix, so the saved snapshots are a little larger: "bench-0-" adds 8
    // bytes to each of 5,101 ids, or 40,808 bytes.
    std::printf("snapshot: %zu bytes of JSON, 100 collections, 5000 requests\n",
                to_compact(make_snapshot("", 100, 50)).size());

    std::vector<Timing> first, unchanged, one_change, load;
    for (int i = 0; i < rounds; ++i) {
        // A new workspace id each round makes the first save a real first one, though the database
        // still holds the workspaces of earlier rounds.
        const std::string ws = fmt::format("bench-{}", i);
        const Json snapshot = make_snapshot(ws + "-", 100, 50);
        Json changed = snapshot;
        changed["collections"][42]["requests"][17]["url"] = "http://127.0.0.1:8080/api/v2/items/17";
        const sync::ImportOptions save{false, sync::Queue::Yes};
        // The four steps depend on their order: the second save repeats what the first stored, the
        // third differs from it in one URL, and the load reads the changed state. Both snapshots
        // are built beforehand, so building them is not timed.
        first.push_back(timed(db, [&](sync::Connection& c) { sync::import_workspace_snapshot(c, ws, snapshot, save); }));
        unchanged.push_back(timed(db, [&](sync::Connection& c) { sync::import_workspace_snapshot(c, ws, snapshot, save); }));
        one_change.push_back(timed(db, [&](sync::Connection& c) { sync::import_workspace_snapshot(c, ws, changed, save); }));
        load.push_back(timed(db, [&](sync::Connection& c) { (void)sync::load_workspace_snapshot(c, ws); }));
    }
    report("first save", first);
    report("unchanged re-save", unchanged);
    report("one-request change", one_change);
    report("load", load);
    std::filesystem::remove_all(dir);
    return 0;
}
