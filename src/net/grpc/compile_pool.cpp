/*
 * Runs compile jobs on a small set of large-stack threads and brings each result back to the
 * coroutine that awaits it. The awaiting side wraps its handler and compile function in a job and
 * posts it; a worker runs it, then posts the result to the coroutine's own executor. One mutex
 * guards the queue and the thread list, and is not held while a job runs. Stopping refuses queued
 * jobs, joins the workers and leaves the pool ready to start again.
 */
#include "net/grpc/compile_pool.h"

#include <pthread.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include "core/context_hold.h"
#include "core/error.h"
#include "core/log.h"

namespace zolvet::grpc_client {
namespace {

namespace asio = boost::asio;

// libprotobuf recurses once per import level and per nested definition;
// the stack is reserved address space, touched only as deep as a compile goes.
constexpr std::size_t kCompileStack = 256u << 20;

// A queued compile: run(true) compiles, run(false) refuses (the pool stopped).
using Job = std::function<void(bool run)>;

// Workers start on demand and then stay until stop(). A job runs exactly once if post() accepted
// it: with true from a worker, or with false from stop().
class CompilePool {
public:
    ~CompilePool() { stop(); }

    // False when the pool cannot take the job (stopping, or no thread could
    // be started and none is running).
    bool post(Job job) {
        std::unique_lock<std::mutex> lock(mu_);
        if (stopping_) return false;
        queue_.push_back(std::move(job));
        // A thread is added only when none is waiting and fewer than kCompileThreads exist. With
        // four compiles running, a fifth job stays queued until a worker comes free.
        if (idle_ == 0 && threads_.size() < kCompileThreads) {
            pthread_t thread;
            pthread_attr_t attributes;
            pthread_attr_init(&attributes);
            pthread_attr_setstacksize(&attributes, kCompileStack);
            int rc = pthread_create(&thread, &attributes, &CompilePool::thread_main, this);
            pthread_attr_destroy(&attributes);
            if (rc == 0) {
                threads_.push_back(thread);
            } else if (threads_.empty()) {
                // The lock has been held since the push, so the last entry is still this job. If
                // other threads exist, a failed start is harmless: the job stays queued for them.
                queue_.pop_back();
                return false;
            }
        }
        wake_.notify_one();
        return true;
    }

    void stop() {
        std::vector<pthread_t> threads;
        std::deque<Job> refused;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stopping_) return;
            stopping_ = true;
            // Queue and thread list are taken out under the lock. Workers then find the queue
            // empty and leave, and post() turns new jobs away until the joins are done.
            refused.swap(queue_);
            threads.swap(threads_);
        }
        wake_.notify_all();
        for (auto& job : refused) job(false);
        // Joined without the lock, since a worker needs `mu_` to finish its job and see that it
        // must leave.
        for (pthread_t thread : threads) pthread_join(thread, nullptr);
        std::lock_guard<std::mutex> lock(mu_);
        // Only now that every old worker is gone may the flag drop; any earlier, one could miss it
        // and wait on, and its join would not return.
        stopping_ = false;
        idle_ = 0;
    }

private:
    static void* thread_main(void* self) {
        static_cast<CompilePool*>(self)->work();
        return nullptr;
    }

    void work() {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            ++idle_;
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            --idle_;
            // The wait ends with an empty queue only when stopping.
            if (queue_.empty()) return;  // stopping
            Job job = std::move(queue_.front());
            queue_.pop_front();
            // Unlocked during the compile, so that other workers can take jobs and callers can
            // post.
            lock.unlock();
            job(true);
            lock.lock();
        }
    }

    std::mutex mu_;  // guards queue_, threads_, idle_, stopping_
    std::condition_variable wake_;
    std::deque<Job> queue_;
    std::vector<pthread_t> threads_;
    unsigned idle_ = 0;
    bool stopping_ = false;
};

CompilePool& compile_pool() {
    static CompilePool pool;
    return pool;
}

}  // namespace

asio::awaitable<ProtoPool> on_compile_pool(std::string_view operation, std::function<ProtoPool()> compile) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, ProtoPool)>(
        [](auto handler, std::string operation, std::function<ProtoPool()> compile) {
            // The executor is read from the handler before the handler is moved into the state.
            auto resume = make_resume_guard(asio::get_associated_executor(handler));
            // Shared between the job and this frame: a refused post still owns the handler.
            struct State {
                using Handler = decltype(handler);
                using Resume = decltype(resume);
                Handler handler_;
                Resume resume_;
                std::string operation;
                std::function<ProtoPool()> compile;
            };
            auto state = std::make_shared<State>(State{std::move(handler), std::move(resume), std::move(operation),
                                                       std::move(compile)});
            // Has to be copyable to fit in a Job, so it holds the state by shared pointer and not
            // the handler itself.
            auto finish = [state](bool run) {
                std::exception_ptr failure;
                ProtoPool pool;
                if (run) {
                    try {
                        pool = state->compile();
                    } catch (...) {
                        failure = current_failure_as_error(state->operation);
                    }
                } else {
                    failure = std::make_exception_ptr(Error(task_failed(state->operation, "the program is closing")));
                }
                // Frees whatever the compile function captured before the coroutine is resumed.
                state->compile = nullptr;
                auto executor = state->resume_.get_executor();
                // The handler is posted, not called here, so the coroutine does not continue on a
                // compile thread or inside stop().
                asio::post(executor, [state, failure, pool = std::move(pool)]() mutable {
                    auto handler = std::move(state->handler_);
                    state->resume_.reset();
                    std::move(handler)(failure, std::move(pool));
                });
            };
            // post() received a copy, so after a refusal this one can still complete the coroutine
            // with the closing error.
            if (!compile_pool().post(finish)) finish(false);
        },
        asio::use_awaitable, std::string(operation), std::move(compile));
}

void stop_compile_pool() { compile_pool().stop(); }

}  // namespace zolvet::grpc_client
