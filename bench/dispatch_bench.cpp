// Cost of matching a command name and of dispatching a synchronous call.
#include <benchmark/benchmark.h>

#include "lib/app.h"
#include "lib/command_table.h"

namespace {

using namespace zolvet;

void BM_FindCommandHit(benchmark::State& state) {
    std::string_view name = "workspace_db_save_snapshot";
    for (auto _ : state) benchmark::DoNotOptimize(lib::find_command(name));
}
BENCHMARK(BM_FindCommandHit);

void BM_FindCommandMiss(benchmark::State& state) {
    std::string_view name = "workspace_db_save_snapshoT";
    for (auto _ : state) benchmark::DoNotOptimize(lib::find_command(name));
}
BENCHMARK(BM_FindCommandMiss);

void BM_DispatchSync(benchmark::State& state) {
    Runtime runtime({.workers = 2, .blocking = 2, .io_threads = 1});
    NullEmitter emitter;
    lib::App app(runtime, emitter, lib::AppPaths{});
    lib::register_managed_states(app);
    lib::register_all_commands(app.commands());
    std::size_t answered = 0;
    for (auto _ : state) {
        lib::Call call;
        call.name = "deep_link_take_pending";
        call.reply = [&answered](bool, Json) { ++answered; };
        lib::dispatch_command(app, std::move(call));
    }
    benchmark::DoNotOptimize(answered);
}
BENCHMARK(BM_DispatchSync);

}  // namespace

BENCHMARK_MAIN();
