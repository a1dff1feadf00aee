#include "core/runtime.h"

#include <memory>

#include "core/log.h"

namespace zolvet {
namespace {

unsigned worker_count(unsigned asked) {
    if (asked) return asked;
    unsigned hw = std::thread::hardware_concurrency();
    return hw ? hw : 4;
}

}  // namespace

Runtime::Runtime(RuntimeOptions options)
    : worker_pool_(worker_count(options.workers)),
      blocking_pool_(options.blocking ? options.blocking : 64),
      io_guard_(boost::asio::make_work_guard(io_)) {
    for (unsigned i = 0; i < (options.io_threads ? options.io_threads : 1); ++i) {
        io_threads_.emplace_back([this] { io_.run(); });
    }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::started() {
    std::lock_guard<std::mutex> lock(mu_);
    ++running_;
}

void Runtime::spawn(std::function<void()> task) {
    started();
    boost::asio::post(worker_pool_, [this, task = std::move(task)] {
        try {
            task();
        } catch (const std::exception& e) {
            log::error("zolvet::core", "task ended with an exception: {}", e.what());
        } catch (...) {
            // Outermost frame of a task: nothing above can handle it.
            log::error("zolvet::core", "task ended with an unknown exception");
        }
        finished();
    });
}

void Runtime::spawn_coroutine(boost::asio::awaitable<void> task) {
    spawn_coroutine(std::move(task), boost::asio::cancellation_slot());
}

void Runtime::spawn_coroutine(boost::asio::awaitable<void> task, boost::asio::cancellation_slot slot) {
    started();
    boost::asio::co_spawn(worker_pool_, std::move(task),
                          boost::asio::bind_cancellation_slot(slot, [this](std::exception_ptr failure) {
                              if (failure) {
                                  try {
                                      std::rethrow_exception(failure);
                                  } catch (const std::exception& e) {
                                      log::error("zolvet::core", "task ended with an exception: {}", e.what());
                                  } catch (...) {
                                      // Outermost frame of a coroutine task: nothing above can handle it.
                                      log::error("zolvet::core", "task ended with an unknown exception");
                                  }
                              }
                              finished();
                          }));
}

void Runtime::spawn_blocking(std::function<void()> work) {
    started();
    boost::asio::post(blocking_pool_, [this, work = std::move(work)] {
        try {
            work();
        } catch (const std::exception& e) {
            log::error("zolvet::core", "blocking work ended with an exception: {}", e.what());
        } catch (...) {
            // Outermost frame of a pool job.
            log::error("zolvet::core", "blocking work ended with an unknown exception");
        }
        finished();
    });
}

void Runtime::spawn_after(std::chrono::milliseconds delay, std::function<void()> task) {
    started();
    auto timer = std::make_shared<boost::asio::steady_timer>(io_, delay);
    // The slot taken above is handed to spawn(), which takes its own, so it
    // is released only once the task is queued: shutdown() cannot slip in
    // between the timer and the task.
    timer->async_wait([this, timer, task = std::move(task)](const boost::system::error_code&) mutable {
        spawn(std::move(task));
        finished();
    });
}

void Runtime::finished() {
    std::lock_guard<std::mutex> lock(mu_);
    if (--running_ == 0) idle_.notify_all();
}

std::size_t Runtime::running_tasks() const {
    std::lock_guard<std::mutex> lock(mu_);
    return running_;
}

void Runtime::shutdown() {
    {
        std::unique_lock<std::mutex> lock(mu_);
        if (stopped_) return;
        idle_.wait(lock, [this] { return running_ == 0; });
        stopped_ = true;
    }
    worker_pool_.join();
    blocking_pool_.join();
    io_guard_.reset();
    io_.stop();
    for (auto& t : io_threads_) t.join();
    io_threads_.clear();
}

}  // namespace zolvet
