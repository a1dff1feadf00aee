// An application for the mail catcher's unit tests: a small runtime, an
// event recorder, and (when asked) an in-memory account database with every
// migration applied.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/emitter.h"
#include "core/runtime.h"
#include "lib/app.h"
#include "sync/db/sync_db.h"
#include "sync/db/schema.h"

namespace zolvet::mail_catcher::testing {

class RecordingEmitter final : public Emitter {
public:
    void emit(std::string_view name, const Json& payload) override {
        std::lock_guard<std::mutex> lock(mu_);
        events_.emplace_back(std::string(name), payload);
        cv_.notify_all();
    }
    // Waits (10 s at most) until `count` events were recorded.
    std::vector<std::pair<std::string, Json>> wait_for(std::size_t count) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return events_.size() >= count; });
        return events_;
    }
    std::vector<std::pair<std::string, Json>> events() {
        std::lock_guard<std::mutex> lock(mu_);
        return events_;
    }

private:
    std::mutex mu_;  // guards events_
    std::condition_variable cv_;
    std::vector<std::pair<std::string, Json>> events_;
};

class TestApp {
public:
    enum class Db { None, Memory };
    explicit TestApp(Db db = Db::Memory) : app(runtime, recorder, lib::AppPaths{}) {
        if (db == Db::Memory) {
            sync::Connection conn = sync::Connection::open_memory();
            sync::run_migrations(conn);
            app.states().manage(std::make_shared<sync::SyncDb>(
                sync::SyncDbState{"/nonexistent/zolvet.db", std::nullopt, std::move(conn)}));
        }
    }
    ~TestApp() { runtime.shutdown(); }

    template <class F>
    auto sql(F&& fn) {
        return sync::with_sync_conn(app, std::forward<F>(fn));
    }

    // Runs a coroutine on the worker pool and waits for its value.
    template <class T>
    T run(boost::asio::awaitable<T> work) {
        return boost::asio::co_spawn(runtime.worker_executor(), std::move(work), boost::asio::use_future).get();
    }

    Runtime runtime{{.workers = 2, .blocking = 2, .io_threads = 1}};
    RecordingEmitter recorder;
    lib::App app;
};

}  // namespace zolvet::mail_catcher::testing
