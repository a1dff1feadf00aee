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
#include "mail_catcher/smtp.h"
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

// An account database on disk for the store, opened as start-up opens it.
struct BenchStore {
    explicit BenchStore(std::string_view name)
        : dir(std::filesystem::temp_directory_path() / fmt::format("zolvet-{}-{}", name, ::getpid())) {
        std::filesystem::create_directories(dir);
        app.states().manage(std::make_shared<sync::SyncDb>(
            sync::SyncDbState{dir / "zolvet.db", std::nullopt, sync::open_sync_connection(dir / "zolvet.db")}));
        ctx.keep = 5000;
    }
    ~BenchStore() {
        runtime.shutdown();
        std::filesystem::remove_all(dir);
    }
    std::filesystem::path dir;
    Runtime runtime{{.workers = 1, .blocking = 1, .io_threads = 1}};
    NullEmitter emitter;
    lib::App app{runtime, emitter, lib::AppPaths{}};
    mail_catcher::MailStoreContext ctx{app};
};

void BM_StoreSmallMessage(benchmark::State& state) {
    BenchStore store("mail-bench");
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(mail_catcher::insert_mail_message(store.ctx, "a@x", {"b@x"}, small_message(++i)));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreSmallMessage)->Iterations(10000);

// The largest message the catcher takes, as bench/smtp_sink.py sends it: a
// 26,214,400-byte plain-text body of 1000-byte lines.
std::string large_message() {
    const std::string head = "Subject: big\r\n\r\n";
    const std::string line = std::string(998, 'y') + "\r\n";
    const std::size_t limit = 26'214'400;
    std::string out = head;
    out.reserve(limit);
    while (out.size() + line.size() <= limit - 1000) out += line;
    out += std::string(limit - out.size() - 2, 'z') + "\r\n";
    return out;
}

// The session's data path alone: every line unstuffed and appended, no SIZE
// declared (as smtp_sink.py's big message).
void BM_SessionLargeMessage(benchmark::State& state) {
    const std::string raw = large_message();
    for (auto _ : state) {
        mail_catcher::SmtpSession session;
        for (std::string_view line : {"MAIL FROM:<a@x>", "RCPT TO:<b@x>", "DATA"}) {
            mail_catcher::handle_smtp_line(session, line);
        }
        std::string_view rest = raw;
        while (!rest.empty()) {
            const std::size_t end = rest.find("\r\n");
            mail_catcher::handle_smtp_line(session, rest.substr(0, end));
            rest.remove_prefix(end + 2);
        }
        auto out = mail_catcher::handle_smtp_line(session, ".");
        benchmark::DoNotOptimize(out.transaction.data.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_SessionLargeMessage)->Unit(benchmark::kMillisecond);

void BM_ParseLargeMessage(benchmark::State& state) {
    const std::string raw = large_message();
    for (auto _ : state) benchmark::DoNotOptimize(mail_catcher::parse_mail(raw));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_ParseLargeMessage)->Unit(benchmark::kMillisecond);

void BM_StoreLargeMessage(benchmark::State& state) {
    BenchStore store("mail-bench-large");
    const std::string raw = large_message();
    for (auto _ : state) {
        benchmark::DoNotOptimize(mail_catcher::insert_mail_message(store.ctx, "a@x", {"b@x"}, raw));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_StoreLargeMessage)->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
