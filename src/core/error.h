// The one exception type whose text reaches the interface unchanged.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace zolvet {

// A failure the user must see. Carries the exact text of the error answer:
// no prefix, suffix or library message is added anywhere on the way out.
class Error : public std::exception {
public:
    explicit Error(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }
    const std::string& text() const noexcept { return text_; }

private:
    std::string text_;
};

// The answer for an exception other than Error escaping work named `operation`:
// "<operation> task failed: <what>".
std::string task_failed(std::string_view operation, const std::exception& e);
std::string task_failed(std::string_view operation, std::string_view what);

}  // namespace zolvet
