#include "core/error.h"

#include <fmt/format.h>

namespace zolvet {

std::string task_failed(std::string_view operation, std::string_view what) {
    return fmt::format("{} task failed: {}", operation, what);
}

std::string task_failed(std::string_view operation, const std::exception& e) {
    return task_failed(operation, std::string_view(e.what()));
}

}  // namespace zolvet
