#include "core/runtime.h"

#include <malloc.h>
#include <pthread.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "core/log.h"

namespace zolvet {
namespace {

namespace asio = boost::asio;

constexpr unsigned kFirstWorkers = 2;
// A busy pool grows by at most one worker in this time, so a burst of calls
// that the present workers start within moments adds no threads.
constexpr auto kWorkerGrowthGap = std::chrono::milliseconds(5);
// Freed memory goes back to the system once no task has run for this long.
constexpr auto kTrimDelay = std::chrono::milliseconds(500);

unsigned worker_count(unsigned asked) {
    if (asked) return asked;
    unsigned hw = std::thread::hardware_concurrency();
    return hw ? hw : 4;
}

void log_failure(std::exception_ptr failure) {
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        log::error("zolvet::core", "task ended with an exception: {}", e.what());
    } catch (...) {
        // Outermost frame of a coroutine task: nothing above can handle it.
        log::error("zolvet::core", "task ended with an unknown exception");
    }
}

}  // namespace

RuntimeOptions runtime_options_from_environment() {
    RuntimeOptions options;
    if (const char* text = std::getenv("ZOLVET_WORKER_THREADS")) {
        char* end = nullptr;
        unsigned long n = std::strtoul(text, &end, 10);
        if (end != text && *end == '\0' && n > 0 && n <= 1024) options.workers = static_cast<unsigned>(n);
    }
    return options;
}

Runtime::Runtime(RuntimeOptions options)
    : worker_bound_(worker_count(options.workers)),
      // Two threads at least: a pool of one would run without locks, and
      // threads attached later must share its queue safely.
      worker_pool_(kFirstWorkers),
      blocking_pool_(options.blocking ? options.blocking : 64, options.blocking_idle_limit),
      io_guard_(asio::make_work_guard(io_)) {
    for (unsigned i = 0; i < (options.io_threads ? options.io_threads : 1); ++i) {
        io_threads_.emplace_back([this] { io_.run(); });
    }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::started() {
    std::lock_guard<std::mutex> lock(mu_);
    ++running_;
}

void Runtime::queued() {
    if (waiting_starts_.fetch_add(1) < 1) return;  // no task is waiting for a worker
    std::lock_guard<std::mutex> lock(workers_mu_);
    if (kFirstWorkers + extra_workers_.size() >= worker_bound_) return;
    auto now = std::chrono::steady_clock::now();
    if (now - last_growth_ < kWorkerGrowthGap) return;
    last_growth_ = now;
    try {
        extra_workers_.emplace_back([this] { worker_pool_.attach(); });
    } catch (const std::system_error& e) {
        log::warn("zolvet::core", "no further worker thread: {}", e.what());
    }
}

std::size_t Runtime::worker_thread_count() const {
    std::lock_guard<std::mutex> lock(workers_mu_);
    return kFirstWorkers + extra_workers_.size();
}

void Runtime::spawn(std::function<void()> task) {
    started();
    queued();
    asio::post(worker_pool_, [this, task = std::move(task)] {
        dequeued();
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

void Runtime::spawn_coroutine(asio::awaitable<void> task) {
    spawn_tracked(std::move(task), asio::cancellation_slot(), asio::make_strand(worker_pool_.get_executor()), true);
}
void Runtime::spawn_coroutine_on(asio::any_io_executor home, asio::awaitable<void> task) {
    spawn_tracked(std::move(task), asio::cancellation_slot(), std::move(home), false);
}

void Runtime::spawn_coroutine(asio::awaitable<void> task, asio::cancellation_slot slot) {
    if (!slot.is_connected()) {
        spawn_coroutine(std::move(task));
        return;
    }
    spawn_tracked(std::move(task), slot, asio::make_strand(worker_pool_.get_executor()), true);
}

void Runtime::spawn_tracked(asio::awaitable<void> task, asio::cancellation_slot slot, asio::any_io_executor strand,
                            bool on_workers) {
    std::optional<std::uint64_t> id;
    bool cancel_now = false;
    if (!slot.is_connected()) {
        auto signal = std::make_shared<asio::cancellation_signal>();
        slot = signal->slot();
        std::lock_guard<std::mutex> lock(mu_);
        ++running_;
        id = next_task_++;
        tracked_.emplace(*id, TrackedTask{strand, signal});
        cancel_now = closing_.load();
    } else {
        started();
    }
    auto starting = [](Runtime& rt, asio::awaitable<void> task) -> asio::awaitable<void> {
        rt.dequeued();
        co_await std::move(task);
    };
    auto body = on_workers ? starting(*this, std::move(task)) : std::move(task);
    if (on_workers) queued();
    asio::co_spawn(strand, std::move(body),
                   asio::bind_cancellation_slot(slot, [this, id](std::exception_ptr failure) {
                       log_failure(failure);
                       if (id) {
                           std::lock_guard<std::mutex> lock(mu_);
                           tracked_.erase(*id);
                       }
                       finished();
                   }));
    if (cancel_now) {
        // Spawned after the exit step: its first wait is cancelled too.
        std::lock_guard<std::mutex> lock(mu_);
        auto it = tracked_.find(*id);
        if (it != tracked_.end()) {
            asio::post(it->second.strand, [signal = it->second.cancel] { signal->emit(asio::cancellation_type::terminal); });
        }
    }
}

void Runtime::spawn_blocking(std::function<void()> work) {
    started();
    blocking_pool_.post([this, work = std::move(work)] {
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
    auto timer = std::make_shared<asio::steady_timer>(io_, delay);
    // The slot taken above is handed to spawn(), which takes its own, so it
    // is released only once the task is queued: shutdown() cannot slip in
    // between the timer and the task.
    timer->async_wait([this, timer, task = std::move(task)](const boost::system::error_code&) mutable {
        spawn(std::move(task));
        finished();
    });
}

void Runtime::finished() {
    bool now_idle = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        now_idle = --running_ == 0;
        if (now_idle) idle_.notify_all();
    }
    if (now_idle) trim_when_idle();
}

void Runtime::trim_when_idle() {
#ifdef __GLIBC__
    if (trim_armed_.exchange(true)) return;
    auto timer = std::make_shared<asio::steady_timer>(io_, kTrimDelay);
    timer->async_wait([this, timer](const boost::system::error_code& ec) {
        trim_armed_.store(false);
        if (ec || running_tasks() != 0) return;
        // Large work (a big answer, a long listing) leaves free pages in the
        // arenas of the threads that did it; hand them back.
        malloc_trim(0);
    });
#endif
}

void Runtime::on_closing(std::function<void()> hook) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!hooks_ran_) {
            closing_hooks_.push_back(std::move(hook));
            return;
        }
    }
    hook();
}

void Runtime::close_calls() {
    std::vector<std::function<void()>> hooks;
    std::vector<TrackedTask> tasks;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (hooks_ran_) return;
        hooks_ran_ = true;
        closing_.store(true);
        hooks.swap(closing_hooks_);
        for (const auto& [id, task] : tracked_) tasks.push_back(task);
    }
    for (auto& hook : hooks) {
        try {
            hook();
        } catch (const std::exception& e) {
            log::warn("zolvet::core", "a closing step failed: {}", e.what());
        }
    }
    // Emitted on each task's strand: a signal is never emitted while the
    // coroutine runs on another thread.
    for (auto& task : tasks) {
        asio::post(task.strand, [signal = task.cancel] { signal->emit(asio::cancellation_type::terminal); });
    }
}

std::size_t Runtime::running_tasks() const {
    std::lock_guard<std::mutex> lock(mu_);
    return running_;
}

bool Runtime::shutdown_within(std::chrono::milliseconds limit) {
    {
        std::unique_lock<std::mutex> lock(mu_);
        if (!stopped_ && !idle_.wait_for(lock, limit, [this] { return running_ == 0; })) return false;
    }
    shutdown();
    return true;
}

void Runtime::shutdown() {
    {
        std::unique_lock<std::mutex> lock(mu_);
        if (stopped_) return;
        idle_.wait(lock, [this] { return running_ == 0; });
        stopped_ = true;
    }
    // Work that ran outside the runtime (the database and git workers, the
    // blocking pool) may still be dropping its copy of a task's strand after
    // the task ended: the pools and their services stay until it has.
    wait_for_context_holds(worker_pool_);
    wait_for_context_holds(io_);
    worker_pool_.join();
    {
        std::vector<std::thread> extra;
        {
            std::lock_guard<std::mutex> lock(workers_mu_);
            extra.swap(extra_workers_);
        }
        for (auto& t : extra) t.join();
    }
    blocking_pool_.join();
    io_guard_.reset();
    io_.stop();
    for (auto& t : io_threads_) t.join();
    io_threads_.clear();
}

}  // namespace zolvet
