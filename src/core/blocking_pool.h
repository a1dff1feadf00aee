// The threads that run blocking work (files, databases, libssh2, libgit2).
// A thread is started only when a job finds no idle one, never more than the
// bound; a thread idle for `idle_limit` leaves. post() may be called from
// any thread; join() by the owner.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace zolvet {

class BlockingPool {
public:
    BlockingPool(unsigned bound, std::chrono::milliseconds idle_limit);
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;
    ~BlockingPool();

    // Queues `work` (move-only callables are fine). A job must not throw.
    template <class F>
    void post(F&& work) {
        push(std::make_unique<JobOf<std::decay_t<F>>>(std::forward<F>(work)));
    }

    // Runs what is queued to its end, then ends every thread and waits for
    // them. Jobs posted afterwards run on a thread of their own. Idempotent.
    void join();

    // Threads alive now.
    std::size_t thread_count() const;

private:
    struct Job {
        virtual ~Job() = default;
        virtual void run() = 0;
    };
    template <class F>
    struct JobOf final : Job {
        explicit JobOf(F f) : work(std::move(f)) {}
        void run() override { work(); }
        F work;
    };
    using Threads = std::list<std::thread>;

    void push(std::unique_ptr<Job> job);
    void serve(Threads::iterator self);
    // Under mu_: hands the threads that left to the caller, who joins them
    // after releasing the lock.
    std::vector<std::thread> take_exited();

    const unsigned bound_;
    const std::chrono::milliseconds idle_limit_;
    mutable std::mutex mu_;  // guards everything below
    std::condition_variable wake_;
    std::deque<std::unique_ptr<Job>> jobs_;
    Threads threads_;
    std::vector<std::thread> exited_;  // left when idle, not joined yet
    unsigned idle_ = 0;
    bool stopping_ = false;
};

}  // namespace zolvet
