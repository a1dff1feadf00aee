// What one caught message costs the mail catcher: the parse alone, and the
// whole store (parse, fold, insert and trim) into an account database on disk
// opened as start-up opens it (WAL, synchronous NORMAL), with keep 5000.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "core/emitter.h"
#include "core/runtime.h"
#include "lib/app.h"
#include "mail_catcher/parse.h"
#include "mail_catcher/store.h"
#include "sync/db/boot.h"
#include "sync/db/sync_db.h"

namespace {

using namespace zolvet;

std::string small_message(int i) {
    std::string head = fmt::format(
        "From: sender@example.test\r\nTo: rcpt@example.test\r\nSubject: bench message {:05d}\r\n\r\n", i);
    return head + std::string(240 + i % 10 - head.size() - 2, 'x') + "\r\n";
}

void BM_ParseSmallMessage(benchmark::State& state) {
    std::string raw = small_message(1);
    for (auto _ : state) benchmark::DoNotOptimize(mail_catcher::parse_mail(raw));
}
BENCHMARK(BM_ParseSmallMessage);

void BM_StoreSmallMessage(benchmark::State& state) {
    auto dir = std::filesystem::temp_directory_path() / fmt::format("zolvet-mail-bench-{}", ::getpid());
    std::filesystem::create_directories(dir);
    Runtime runtime({.workers = 1, .blocking = 1, .io_threads = 1});
    NullEmitter emitter;
    lib::App app(runtime, emitter, lib::AppPaths{});
    app.states().manage(std::make_shared<sync::SyncDb>(
        sync::SyncDbState{dir / "zolvet.db", std::nullopt, sync::open_sync_connection(dir / "zolvet.db")}));
    mail_catcher::MailStoreContext ctx(app);
    ctx.keep = 5000;
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(mail_catcher::insert_mail_message(ctx, "a@x", {"b@x"}, small_message(++i)));
    }
    state.SetItemsProcessed(state.iterations());
    runtime.shutdown();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StoreSmallMessage)->Iterations(10000);

}  // namespace

BENCHMARK_MAIN();
