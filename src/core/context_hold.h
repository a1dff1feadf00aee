// Work that runs on a thread outside an execution context (the database or
// git workers, the account database's thread, a library's own thread, the
// transfer loop) and then resumes a coroutine on that context keeps the
// context alive until its thread no longer touches it.
//
// A work guard alone does not: releasing it is what lets the context's pool
// be joined, while the releasing thread still drops its copy of the
// executor, and for a strand the strand's state, which lives in the
// context's strand service. The context's owner waits for every hold on it
// (wait_for_context_holds) before it stops and destroys the context, so the
// last thing such a thread does with the context is releasing its hold.
#pragma once

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/query.hpp>

#include <type_traits>
#include <utility>

namespace zolvet {

class ContextHold {
public:
    ContextHold() = default;
    explicit ContextHold(const boost::asio::execution_context* context);
    // The context `executor` runs on.
    template <class Executor, class = std::enable_if_t<!std::is_pointer_v<Executor>>>
    explicit ContextHold(const Executor& executor)
        : ContextHold(&boost::asio::query(executor, boost::asio::execution::context)) {}
    ContextHold(const ContextHold&) = delete;
    ContextHold& operator=(const ContextHold&) = delete;
    ContextHold(ContextHold&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}
    ContextHold& operator=(ContextHold&& other) noexcept {
        if (this != &other) {
            release();
            context_ = std::exchange(other.context_, nullptr);
        }
        return *this;
    }
    ~ContextHold() { release(); }

    void release();

private:
    const boost::asio::execution_context* context_ = nullptr;
};

// Returns once no hold on `context` is left. Any thread but one that holds it.
void wait_for_context_holds(const boost::asio::execution_context& context);
// Holds on `context` now (tests).
std::size_t context_holds(const boost::asio::execution_context& context);

// The work guard of a job that resumes a coroutine from outside its
// context: the guard keeps the context running, the hold keeps it in
// existence until the guard and its executor are gone.
template <class Executor>
class ResumeGuard {
public:
    explicit ResumeGuard(const Executor& executor) : hold_(executor), guard_(executor) {}
    ResumeGuard(ResumeGuard&&) = default;

    Executor get_executor() const noexcept { return guard_.get_executor(); }
    // Ends the work count; the context stays held until this is destroyed.
    void reset() noexcept { guard_.reset(); }

private:
    ContextHold hold_;  // declared first: released after the guard and its executor
    boost::asio::executor_work_guard<Executor> guard_;
};

template <class Executor>
ResumeGuard<Executor> make_resume_guard(const Executor& executor) {
    return ResumeGuard<Executor>(executor);
}

}  // namespace zolvet
