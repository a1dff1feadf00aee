#include "core/blocking_pool.h"

#include <pthread.h>

namespace zolvet {

BlockingPool::BlockingPool(unsigned bound, std::chrono::milliseconds idle_limit)
    : bound_(bound ? bound : 1), idle_limit_(idle_limit) {}

BlockingPool::~BlockingPool() { join(); }

std::vector<std::thread> BlockingPool::take_exited() {
    std::vector<std::thread> out;
    out.swap(exited_);
    return out;
}

void BlockingPool::push(std::unique_ptr<Job> job) {
    std::vector<std::thread> exited;
    {
        std::lock_guard<std::mutex> lock(mu_);
        exited = take_exited();
        jobs_.push_back(std::move(job));
        // Every idle thread takes one queued job; a job beyond them gets a
        // new thread while the bound allows (after join(), always one).
        if (jobs_.size() > idle_ && (threads_.size() < bound_ || stopping_)) {
            auto self = threads_.emplace(threads_.end());
            *self = std::thread([this, self] { serve(self); });
        }
    }
    wake_.notify_one();
    for (auto& t : exited) t.join();
}

void BlockingPool::serve(Threads::iterator self) {
    pthread_setname_np(pthread_self(), "zolvet-blocking");
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        if (jobs_.empty() && !stopping_) {
            ++idle_;
            bool woken = wake_.wait_for(lock, idle_limit_, [this] { return !jobs_.empty() || stopping_; });
            --idle_;
            if (!woken) {
                // Idle long enough: leave. The next post() or join() joins us.
                exited_.push_back(std::move(*self));
                threads_.erase(self);
                return;
            }
        }
        if (jobs_.empty()) return;  // stopping, and nothing is left to run
        std::unique_ptr<Job> job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job->run();
        job.reset();
        lock.lock();
    }
}

void BlockingPool::join() {
    Threads running;
    std::vector<std::thread> exited;
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
        running.swap(threads_);
        exited = take_exited();
    }
    wake_.notify_all();
    for (auto& t : running) t.join();
    for (auto& t : exited) t.join();
    // Threads started by post() after the swap above.
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            running.clear();
            running.swap(threads_);
            exited = take_exited();
        }
        if (running.empty() && exited.empty()) return;
        for (auto& t : running) t.join();
        for (auto& t : exited) t.join();
    }
}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return threads_.size();
}

}  // namespace zolvet
