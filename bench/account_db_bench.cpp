// Account database figures: opening a new file with every migration, and
// round trips through the SyncDb accessor.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/runtime.h"
#include "sync/db/boot.h"
#include "sync/db/sync_db.h"

namespace {
namespace fs = std::filesystem;
using namespace zolvet::sync;

fs::path make_temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "zolvet-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
}

void BM_OpenWithAllMigrationsFromEmpty(benchmark::State& state) {
    fs::path dir = make_temp_dir();
    int n = 0;
    for (auto _ : state) {
        fs::path db = dir / ("db" + std::to_string(n++) + ".db");
        Connection conn = open_sync_connection(db);
        benchmark::DoNotOptimize(conn.handle());
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_OpenWithAllMigrationsFromEmpty)->Unit(benchmark::kMillisecond);

void BM_WithSyncConnRoundTrip(benchmark::State& state) {
    fs::path dir = make_temp_dir();
    fs::path path = dir / "zolvet.db";
    SyncDb db(SyncDbState{path, std::nullopt, open_sync_connection(path)});
    for (auto _ : state) {
        auto v = with_sync_conn(db, [](Connection& c) { return c.query_one<std::int64_t>("SELECT 1"); });
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations());
    fs::remove_all(dir);
}
BENCHMARK(BM_WithSyncConnRoundTrip);

void BM_WithSyncConnTargetBoundInsert(benchmark::State& state) {
    fs::path dir = make_temp_dir();
    fs::path path = dir / "zolvet.db";
    SyncDb db(SyncDbState{path, std::string("u1"), open_sync_connection(path)});
    std::int64_t i = 0;
    for (auto _ : state) {
        with_sync_conn_for_target(db, "u1", [&](Connection& c) {
            Transaction tx(c);
            c.execute("INSERT OR REPLACE INTO device_prefs (workspace_id, key, value) VALUES ('w', ?1, 'v')",
                      std::to_string(i++ % 1000));
            tx.commit();
        });
    }
    state.SetItemsProcessed(state.iterations());
    fs::remove_all(dir);
}
BENCHMARK(BM_WithSyncConnTargetBoundInsert);

}  // namespace

// One trip of a coroutine to the blocking pool and back: what an
// asynchronous caller pays per database step on top of its SQL (the push
// drain pays it once per batch).
void BM_BlockingPoolHop(benchmark::State& state) {
    zolvet::Runtime runtime;
    constexpr int kHops = 100;
    auto hops = [&runtime]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < kHops; ++i) co_await runtime.blocking("bench", [] {});
    };
    for (auto _ : state) {
        boost::asio::co_spawn(runtime.worker_executor(), hops(), boost::asio::use_future).get();
    }
    state.SetItemsProcessed(state.iterations() * kHops);
    runtime.shutdown();
}
BENCHMARK(BM_BlockingPoolHop)->UseRealTime();

BENCHMARK_MAIN();
