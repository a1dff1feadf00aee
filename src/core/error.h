// The one exception type whose text reaches the interface unchanged.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <utility>

namespace zolvet {

// A failure the user must see. Carries the exact text of the error answer:
// no prefix, suffix or library message is added anywhere on the way out.
class Error : public std::exception {
public:
    explicit Error(std::string text) : text_(std::move(text)) { note_alive(); }
    Error(const Error& other) : std::exception(other), text_(other.text_) { note_alive(); }
    Error(Error&& other) noexcept : std::exception(other), text_(std::move(other.text_)), alive_(std::move(other.alive_)) {
        note_moved();
    }
    Error& operator=(const Error& other) {
        text_ = other.text_;
        return *this;
    }
    Error& operator=(Error&& other) noexcept {
        text_ = std::move(other.text_);
        return *this;
    }
    ~Error() override = default;

    const char* what() const noexcept override { return text_.c_str(); }
    const std::string& text() const noexcept { return text_; }

    // Called from a destructor that runs because an exception leaves its
    // scope: true when that exception is an Error (a user's failure, not a
    // fault). It looks at the Error made last on this thread: still alive,
    // made one unwinding level below the present one, and not the exception
    // a surrounding catch block handles now.
    static bool unwinding_an_error() noexcept;

private:
    void note_alive();
    void note_moved() noexcept;

    std::string text_;
    // Expires when this Error (wherever it ends) is destroyed; the thread
    // that made it keeps a weak reference to tell a live Error from a stale one.
    std::shared_ptr<const char> alive_;
};

// The answer for an exception other than Error escaping work named `operation`:
// "<operation> task failed: <what>".
std::string task_failed(std::string_view operation, const std::exception& e);
std::string task_failed(std::string_view operation, std::string_view what);

// Called inside a catch block: the exception being handled as work run for an
// awaiting caller reports it: an Error as it is, anything else as
// "<operation> task failed: <what>".
std::exception_ptr current_failure_as_error(std::string_view operation);

}  // namespace zolvet
