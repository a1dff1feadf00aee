#include "db/common/database_workers.h"

#include <chrono>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/blocking_pool.h"

namespace zolvet::db_common {
namespace {

class Lanes {
public:
    // At exit calls not begun are dropped, as nobody waits for their
    // answers any more; those running end first.
    ~Lanes() {
        std::vector<DatabaseJob> dropped;
        {
            std::lock_guard<std::mutex> lock(mu_);
            stopping_ = true;
            for (auto& [name, lane] : lanes_) {
                for (auto& job : lane.waiting) dropped.push_back(std::move(job));
                lane.waiting.clear();
            }
        }
        dropped.clear();
        threads_.join();
    }

    void post(std::string_view name, DatabaseJob job) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stopping_) return;
            Lane& lane = lanes_[std::string(name)];
            if (lane.running >= kLaneThreads) {
                lane.waiting.push_back(std::move(job));
                return;
            }
            ++lane.running;
        }
        // The thread goes on with the lane's line once its call is done.
        threads_.post([this, name = std::string(name), job = std::move(job)]() mutable {
            for (;;) {
                job();
                std::lock_guard<std::mutex> lock(mu_);
                auto it = lanes_.find(name);
                if (it->second.waiting.empty()) {
                    if (--it->second.running == 0) lanes_.erase(it);
                    return;
                }
                job = std::move(it->second.waiting.front());
                it->second.waiting.pop_front();
            }
        });
    }

    std::size_t running(std::string_view name) {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = lanes_.find(std::string(name));
        return it == lanes_.end() ? 0 : it->second.running;
    }

private:
    struct Lane {
        unsigned running = 0;
        std::deque<DatabaseJob> waiting;
    };
    std::mutex mu_;  // guards lanes_ and stopping_
    std::unordered_map<std::string, Lane> lanes_;  // lanes with calls running
    bool stopping_ = false;
    // Last, so it is joined first at exit, while the lanes are still there.
    BlockingPool threads_{kDatabaseWorkerThreads, std::chrono::seconds(10)};
};

Lanes& lanes() {
    // Destroyed (its threads joined) at exit, when nothing posts to it any more.
    static Lanes instance;
    return instance;
}

}  // namespace

void post_to_database_lane(std::string_view lane, DatabaseJob job) { lanes().post(lane, std::move(job)); }

std::size_t database_lane_running_for_test(std::string_view lane) { return lanes().running(lane); }

}  // namespace zolvet::db_common
