// Sync cycle figures, side by side in one run:
//  (a) applying one 1,000-change pull page to an account database, against
//      the sqlite3 program running the same statements (pending check,
//      staleness query, upsert per change) from a script on a copy of the
//      same database; also the time the page holds the database lock;
//  (b) one cycle draining 10,000 queued rows to the fake cloud (50 batches),
//      against one curl process replaying the 50 captured request bodies.
// Prints the medians and the two ratios.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/emitter.h"
#include "core/runtime.h"
#include "lib/app.h"
#include "net/http/transfer_loop.h"
#include "support/fake_cloud_process.h"
#include "support/test_support.h"
#include "sync/db/boot.h"
#include "sync/db/sync_db.h"
#include "sync/engine/pull_cursor.h"
#include "sync/engine/push_drain.h"
#include "sync/engine/remote.h"

using namespace zolvet;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kChanges = 1000;
constexpr int kQueued = 10'000;
constexpr int kRuns = 7;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string sql_text(std::string_view text) { return "'" + sync::sql_quote_literal(text) + "'"; }

// A database with 2,000 queued rows of other entities and half the page's
// requests already stored at an older sequence number, checkpointed into
// its main file so that a plain copy is the whole database.
void make_base(const fs::path& path) {
    sync::Connection conn = sync::open_sync_connection(path);
    sync::Transaction tx(conn);
    for (int i = 0; i < 2000; ++i) {
        conn.execute("INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at) "
                     "VALUES ('w1', 'requests', ?1, 'upsert', '{}', 1)",
                     "queued" + std::to_string(i));
    }
    for (int i = 0; i < kChanges; i += 2) {
        conn.execute("INSERT INTO requests (id, workspace_id, collection_id, data, updated_at, server_seq) "
                     "VALUES (?1, 'w1', 'c0', '{}', 1, 0)",
                     "r" + std::to_string(i));
    }
    tx.commit();
    conn.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);");
}

std::vector<sync::RemoteChange> page(int count = kChanges) {
    std::vector<sync::RemoteChange> changes;
    for (int i = 0; i < count; ++i) {
        sync::RemoteChange c;
        c.entity_type = "requests";
        c.entity_id = "r" + std::to_string(i);
        c.version = 3;
        c.server_seq = i + 1;
        c.updated_at = 1700000000000 + i;
        c.data = JsonText::of(Json{{"collection_id", "c1"}, {"name", "request " + std::to_string(i)},
                                   {"url", "https://example.test/api/v1/items/" + std::to_string(i)},
                                   {"body", std::string(400, 'b')}, {"sort_key", "a" + std::to_string(i)}});
        changes.push_back(std::move(c));
    }
    return changes;
}

// The statements the engine runs for the page, with the values written in.
std::string script_of(const std::vector<sync::RemoteChange>& changes) {
    std::string script = "PRAGMA synchronous = NORMAL;\n.output /dev/null\n";
    for (const auto& c : changes) {
        Json data = c.data.to_json();
        std::string collection = data["collection_id"];
        data["id"] = c.entity_id;
        data.erase("collection_id");
        std::string sort_key = data["sort_key"];
        data.erase("sort_key");
        script += "SELECT EXISTS(SELECT 1 FROM outbox WHERE workspace_id = 'w1' AND entity_type = 'requests' AND "
                  "entity_id = " + sql_text(c.entity_id) + ");\n";
        script += "SELECT server_seq FROM requests WHERE id = " + sql_text(c.entity_id) + " AND workspace_id = 'w1';\n";
        script += "INSERT INTO requests (id, workspace_id, collection_id, data, sort_key, updated_at, version, deleted, "
                  "server_seq) VALUES (" + sql_text(c.entity_id) + ", 'w1', " + sql_text(collection) + ", " +
                  sql_text(to_compact(data)) + ", " + sql_text(sort_key) + ", " + std::to_string(c.updated_at) + ", " +
                  std::to_string(c.version) + ", 0, " + std::to_string(*c.server_seq) +
                  ") ON CONFLICT(id) DO UPDATE SET collection_id = excluded.collection_id, data = excluded.data, "
                  "sort_key = excluded.sort_key, updated_at = excluded.updated_at, version = excluded.version, "
                  "deleted = 0, server_seq = excluded.server_seq WHERE requests.workspace_id = excluded.workspace_id;\n";
    }
    script += "INSERT INTO sync_state (workspace_id, target, pull_cursor, last_pull_at) VALUES ('w1', 'cloud', '1000', 1) "
              "ON CONFLICT(workspace_id, target) DO UPDATE SET pull_cursor = excluded.pull_cursor, "
              "last_pull_at = excluded.last_pull_at;\n";
    return script;
}

void bench_apply(const fs::path& dir) {
    fs::path base = dir / "base.db";
    make_base(base);
    std::vector<sync::RemoteChange> changes = page();
    fs::path script = dir / "page.sql";
    std::ofstream(script) << script_of(changes);

    std::vector<double> ours, holds, tool;
    for (int run = 0; run < kRuns; ++run) {
        fs::path copy = dir / ("engine" + std::to_string(run) + ".db");
        fs::copy_file(base, copy);
        sync::SyncDb db(sync::SyncDbState{copy, std::nullopt, sync::open_sync_connection(copy)});
        auto start = Clock::now();
        double hold = 0;
        sync::with_sync_conn(db, [&](sync::Connection& conn) {
            auto held = Clock::now();
            sync::AppliedChanges applied = sync::apply_pull_page(conn, "w1", 0, changes);
            hold = ms_since(held);
            if (applied.entity_ids.size() != static_cast<std::size_t>(kChanges)) std::abort();
        });
        ours.push_back(ms_since(start));
        holds.push_back(hold);

        fs::path tool_copy = dir / ("tool" + std::to_string(run) + ".db");
        fs::copy_file(base, tool_copy);
        std::string command = "sqlite3 " + tool_copy.string() + " < " + script.string();
        start = Clock::now();
        if (std::system(command.c_str()) != 0) std::abort();
        tool.push_back(ms_since(start));
    }
    std::printf("apply %d-change page: engine %.1f ms (lock held %.1f ms), sqlite3 script %.1f ms, ratio %.2f "
                "(goal <= 1.3)\n",
                kChanges, median(ours), median(holds), median(tool), median(ours) / median(tool));
}

// A page of 100,000 changes applied as the pull applies it, a slice per
// transaction, beside the sqlite3 program running the same statements in
// one transaction; and the longest hold of the database, which is what a
// save that comes meanwhile waits for.
void bench_large_page(const fs::path& dir) {
    constexpr int kLargePage = 100'000;
    constexpr int kLargeRuns = 3;
    fs::path base = dir / "large-base.db";
    make_base(base);
    std::vector<sync::RemoteChange> changes = page(kLargePage);
    fs::path script = dir / "large-page.sql";
    {
        std::string text = script_of(changes);
        // After the pragma and the output line: the statements in one transaction.
        std::size_t body = text.find(".output /dev/null\n") + std::string_view(".output /dev/null\n").size();
        text.insert(body, "BEGIN;\n");
        text += "COMMIT;\n";
        std::ofstream(script) << text;
    }
    std::vector<double> ours, longest, tool;
    for (int run = 0; run < kLargeRuns; ++run) {
        fs::path copy = dir / ("large-engine" + std::to_string(run) + ".db");
        fs::copy_file(base, copy);
        sync::SyncDb db(sync::SyncDbState{copy, std::nullopt, sync::open_sync_connection(copy)});
        sync::AppliedPage applied;
        auto item = [&](sync::Connection& conn, std::size_t i) { sync::apply_next_change(conn, "w1", changes[i], applied); };
        double hold = 0;
        auto start = Clock::now();
        for (std::size_t begin = 0; begin < changes.size(); begin += sync::kSliceItems) {
            const std::size_t end = std::min(changes.size(), begin + sync::kSliceItems);
            sync::with_sync_conn(db, [&](sync::Connection& conn) {
                auto held = Clock::now();
                sync::run_slice(conn, begin, end, item);
                hold = std::max(hold, ms_since(held));
            });
        }
        sync::with_sync_conn(db, [&](sync::Connection& conn) {
            sync::set_pull_cursor(conn, "w1", sync::kCloudTarget, applied.cursor);
        });
        ours.push_back(ms_since(start));
        longest.push_back(hold);
        if (applied.entity_ids.size() != changes.size()) std::abort();

        fs::path tool_copy = dir / ("large-tool" + std::to_string(run) + ".db");
        fs::copy_file(base, tool_copy);
        std::string command = "sqlite3 " + tool_copy.string() + " < " + script.string();
        start = Clock::now();
        if (std::system(command.c_str()) != 0) std::abort();
        tool.push_back(ms_since(start));
    }
    std::printf("apply %d-change page in slices: engine %.1f ms (longest hold %.1f ms), sqlite3 in one transaction "
                "%.1f ms, ratio %.2f\n",
                kLargePage, median(ours), median(longest), median(tool), median(ours) / median(tool));
}

// `entity_index`: with an index on the outbox's (scope, type, id), which the
// account schema does not have yet; the pending checks of the acknowledgements
// then stop scanning the scope's whole outbox.
void bench_drain(const fs::path& dir, bool entity_index) {
    test::FakeCloudProcess cloud({"tok=u1"});
    Runtime runtime;
    NullEmitter emitter;
    lib::App app(runtime, emitter, lib::AppPaths{});
    app.states().manage(std::make_shared<http::TransferLoop>());
    fs::path path = dir / (entity_index ? "drain-indexed.db" : "drain.db");
    auto db = std::make_shared<sync::SyncDb>(sync::SyncDbState{path, std::nullopt, sync::open_sync_connection(path)});
    app.states().manage(db);
    sync::with_sync_conn(*db, [entity_index](sync::Connection& conn) {
        sync::Transaction tx(conn);
        for (int i = 0; i < kQueued; ++i) {
            conn.execute("INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at) "
                         "VALUES ('w1', 'collections', ?1, 'upsert', ?2, 1)",
                         "c" + std::to_string(i), R"({"set":{"name":"collection )" + std::to_string(i) +
                                                      R"(","notes":")" + std::string(300, 'n') + R"("},"unset":[]})");
        }
        // The cycle's closing pull then asks for one empty page: the figure is the push.
        sync::set_pull_cursor(conn, "w1", sync::kCloudTarget, 1'000'000'000);
        if (entity_index) conn.execute_batch("CREATE INDEX bench_outbox_entity ON outbox (workspace_id, entity_type, entity_id)");
        tx.commit();
    });
    auto target = sync::workspace_cloud_target(sync::SyncAuth{cloud.base_url(), "dev1", "tok", "u1"}, "srv", "");
    auto start = Clock::now();
    boost::asio::co_spawn(runtime.worker_executor(), sync::cycle(app, "w1", target, sync::VaultScope::No),
                          boost::asio::use_future)
        .get();
    double ours = ms_since(start);

    // The same 50 bodies, in one curl process, to a fresh scope of the fake.
    Json log = Json::parse(cloud.control("GET", "requests"));
    std::string command = "curl -s";
    int bodies = 0;
    for (const auto& entry : log) {
        if (entry["method"] != "POST") continue;
        fs::path body = dir / ("body" + std::to_string(bodies++) + ".json");
        std::ofstream(body) << entry["body"].get<std::string>();
        command += std::string(bodies > 1 ? " --next" : "") +
                   " -o /dev/null -X POST -H 'Authorization: Bearer tok' -H 'X-Client-Id: dev1' -H 'Accept: application/json' "
                   "-H 'Content-Type: application/json' -H 'Expect:' --data-binary @" + body.string() + " " +
                   cloud.base_url() + "/workspaces/replay/sync/push";
    }
    start = Clock::now();
    if (std::system(command.c_str()) != 0) std::abort();
    double with_curl = ms_since(start);
    std::printf("drain of %d rows in %d pushes%s: cycle %.0f ms, curl replay %.0f ms, ratio %.2f (goal <= 1.5)\n",
                kQueued, bodies, entity_index ? " (outbox entity index)" : "", ours, with_curl, ours / with_curl);
    runtime.shutdown();
}

}  // namespace

int main() {
    test::TempDir dir("zolvet-sync-cycle-bench");
    bench_apply(dir.path());
    bench_large_page(dir.path());
    bench_drain(dir.path(), false);
    bench_drain(dir.path(), true);
    return 0;
}
