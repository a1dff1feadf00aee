// An application for link tests: records events in one ordered list. It has
// no shell, so window effects are not seen here (the end-to-end tests see
// them through zolvet-host).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/emitter.h"
#include "core/runtime.h"
#include "lib/app.h"
#include "links/content/inbox.h"

namespace zolvet::testing {

struct Recorded {
    std::string name;
    Json payload;
    std::chrono::steady_clock::time_point at;
};

class RecordingEmitter final : public Emitter {
public:
    void emit(std::string_view name, const Json& payload) override { record(std::string(name), payload); }

    std::vector<Recorded> take() {
        std::lock_guard<std::mutex> lock(mu_);
        return std::exchange(items_, {});
    }
    // Waits (10 s at most) until `count` items were recorded.
    std::vector<Recorded> wait_for(std::size_t count) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return items_.size() >= count; });
        return std::exchange(items_, {});
    }

private:
    void record(std::string name, Json payload) {
        std::lock_guard<std::mutex> lock(mu_);
        items_.push_back({std::move(name), std::move(payload), std::chrono::steady_clock::now()});
        cv_.notify_all();
    }

    std::mutex mu_;  // guards items_
    std::condition_variable cv_;
    std::vector<Recorded> items_;
};

class LinkTestApp {
public:
    LinkTestApp() : app(runtime, recorder, lib::AppPaths{}) {
        app.states().manage(std::make_shared<content_link::Inbox>());
    }
    ~LinkTestApp() { runtime.shutdown(); }

    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (auto& r : recorder.take()) out.push_back(r.name);
        return out;
    }
    std::vector<Json> pending() {
        std::vector<Json> out = app.state<content_link::Inbox>()->take_all();
        return out;
    }

    Runtime runtime{{.workers = 2, .blocking = 1, .io_threads = 1}};
    RecordingEmitter recorder;
    lib::App app;
};

}  // namespace zolvet::testing
