/*
 * Gives each constructed Error a liveness token and remembers the thread's latest, so a destructor
 * can tell whether an Error is unwinding past it. Moves pass the token on; copies get their own.
 * Failures of other types are turned into worded Errors.
 */
#include "core/error.h"

#include <fmt/format.h>

namespace zolvet {
namespace {

// The Error made last on this thread.
struct LastError {
    std::weak_ptr<const char> alive;
    const Error* object = nullptr;
    int level = 0;  // std::uncaught_exceptions() when it was made
};

LastError& last_error() {
    thread_local LastError last;
    return last;
}

// Whether `object` is the exception a catch block of this thread handles now.
bool handled_now(const Error* object) noexcept {
    std::exception_ptr current = std::current_exception();
    if (!current) return false;
    try {
        std::rethrow_exception(current);
    } catch (const Error& e) {
        return &e == object;
    } catch (...) {
        // Another type: not the Error we look for.
        return false;
    }
}

}  // namespace

void Error::note_alive() {
    alive_ = std::make_shared<const char>('\0');
    LastError& last = last_error();
    last.alive = alive_;
    last.object = this;
    last.level = std::uncaught_exceptions();
}

void Error::note_moved() noexcept {
    // A moved-from source has no token; without this check, null would equal the lock() of an
    // expired reference.
    if (!alive_) return;
    LastError& last = last_error();
    if (last.alive.lock() == alive_) last.object = this;
}

bool Error::unwinding_an_error() noexcept {
    const LastError& last = last_error();
    if (last.alive.expired()) return false;
    // Thrown outside any unwinding, an Error records level 0; destructors it unwinds see a count
    // of 1, and 1 - 1 matches.
    if (last.level != std::uncaught_exceptions() - 1) return false;
    // An Error being handled is still alive at that same level when a different exception leaves
    // its catch block.
    return !handled_now(last.object);
}

std::string task_failed(std::string_view operation, std::string_view what) {
    return fmt::format("{} task failed: {}", operation, what);
}

std::string task_failed(std::string_view operation, const std::exception& e) {
    return task_failed(operation, std::string_view(e.what()));
}

std::exception_ptr current_failure_as_error(std::string_view operation) {
    try {
        // Rethrows the handled exception to sort it by type; with none, the program terminates.
        throw;
    } catch (const Error&) {
        return std::current_exception();
    } catch (const std::exception& e) {
        return std::make_exception_ptr(Error(task_failed(operation, e)));
    } catch (...) {
        return std::make_exception_ptr(Error(task_failed(operation, "unknown error")));
    }
}

}  // namespace zolvet
