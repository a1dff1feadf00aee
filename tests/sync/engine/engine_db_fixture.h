// An account database with the full schema in a temporary folder, managed
// by an App whose events are recorded, for the engine's tests that write
// through the accessor.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/emitter.h"
#include "core/runtime.h"
#include "lib/app.h"
#include "net/http/transfer_loop.h"
#include "support/test_support.h"
#include "sync/db/boot.h"
#include "sync/db/sync_db.h"

namespace zolvet::sync::testing {

// Events from any thread, in emission order.
class EventRecorder final : public Emitter {
public:
    void emit(std::string_view name, const Json& payload) override {
        std::lock_guard<std::mutex> lock(mu_);
        events_.emplace_back(std::string(name), payload);
    }
    // The compact payloads of the events named `name`.
    std::vector<std::string> payloads(std::string_view name) {
        std::lock_guard<std::mutex> lock(mu_);
        std::vector<std::string> out;
        for (const auto& [n, p] : events_) {
            if (n == name) out.push_back(to_compact(p));
        }
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mu_);
        events_.clear();
    }

private:
    std::mutex mu_;
    std::vector<std::pair<std::string, Json>> events_;
};

class EngineDbTest : public ::testing::Test {
protected:
    EngineDbTest() {
        auto db = std::make_shared<SyncDb>(
            SyncDbState{dir_.path() / "zolvet.db", std::nullopt, open_sync_connection(dir_.path() / "zolvet.db")});
        app_.states().manage(db);
        app_.states().manage(std::make_shared<http::TransferLoop>());
        db_ = db;
    }

    template <class F>
    auto with_conn(F&& fn) {
        return with_sync_conn(*db_, std::forward<F>(fn));
    }
    void sql(const std::string& statements) {
        with_conn([&](Connection& c) { c.execute_batch(statements); });
    }
    // Every row of `query`, columns joined by "|", rows by ";" (NULL as "NULL").
    std::string rows(const std::string& query) {
        return with_conn([&](Connection& c) {
            Statement st = c.prepare(query);
            std::string out;
            while (st.step()) {
                if (!out.empty()) out += ";";
                for (int i = 0; i < st.column_count(); ++i) {
                    if (i) out += "|";
                    out += st.column_is_null(i) ? "NULL" : st.column_text(i);
                }
            }
            return out;
        });
    }
    template <class T>
    T run(boost::asio::awaitable<T> work) {
        return boost::asio::co_spawn(runtime_.worker_executor(), std::move(work), boost::asio::use_future).get();
    }

    zolvet::test::TempDir dir_;
    Runtime runtime_;
    EventRecorder events_;
    lib::App app_{runtime_, events_, lib::AppPaths{}};
    std::shared_ptr<SyncDb> db_;
};

}  // namespace zolvet::sync::testing
