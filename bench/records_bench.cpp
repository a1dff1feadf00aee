// Extension record throughput on a real account database file: saves of
// small records (one transaction each, as the save command runs them) and
// the full listing of 10,000 records.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "sync/db/boot.h"
#include "sync/db/sqlite.h"
#include "sync/records/records_query.h"
#include "sync/records/records_store.h"

namespace {

using namespace zolvet;
using namespace zolvet::sync;

// Runs two Google Benchmark cases, each on its own newly created SQLite file: one saves the same
// set of records over and over, the other lists them after an untimed fill. Both write under the
// ws-bench and ext.bench pair that the listing filter names. They share one directory per process
// and remove it when done, so they must not run at the same time.
constexpr int kRecords = 10000;

// Removing the directory first means that each case starts with an empty database, even if an
// earlier run left files behind.
std::filesystem::path fresh_db_path() {
    auto dir = std::filesystem::temp_directory_path() / fmt::format("zolvet-records-bench-{}", ::getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir / "zolvet.db";
}

// The id depends on i alone (42 gives rec-00042), so a later round meets the same ids, while round
// changes the stored data.
RecordInput small_record(int i, int round) {
    return RecordInput{fmt::format("rec-{:05}", i), "card", std::string("board-1"), std::nullopt,
                       Json{{"scope_id", "board-1"}, {"title", fmt::format("Card {}", i)}, {"round", round}}};
}

void BM_UpsertSmallRecords(benchmark::State& state) {
    auto path = fresh_db_path();
    Connection conn = open_sync_connection(path);
    int round = 0;
    for (auto _ : state) {
        ++round;
        for (int i = 0; i < kRecords; ++i) {
            Transaction tx(conn);
            benchmark::DoNotOptimize(upsert_record(conn, "ws-bench", "ext.bench", small_record(i, round)));
            tx.commit();
        }
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
    std::filesystem::remove_all(path.parent_path());
}
// The count is fixed because the work differs by iteration: the first inserts into an empty table,
// the second and third overwrite existing records.
BENCHMARK(BM_UpsertSmallRecords)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ListTenThousand(benchmark::State& state) {
    auto path = fresh_db_path();
    Connection conn = open_sync_connection(path);
    for (int i = 0; i < kRecords; ++i) {
        Transaction tx(conn);
        upsert_record(conn, "ws-bench", "ext.bench", small_record(i, 0));
        tx.commit();
    }
    RecordFilter filter{"ws-bench", "ext.bench", std::nullopt, std::nullopt};
    for (auto _ : state) {
        // The rows are built and destroyed inside the loop, so the time includes freeing them.
        Json rows = list_records(conn, filter);
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
    std::filesystem::remove_all(path.parent_path());
}
BENCHMARK(BM_ListTenThousand)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
