// The one request the sign-in redirect brings, read from its raw bytes:
// internal to callback_listener.cpp, apart for its fuzz target.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/oauth/callback_listener.h"

namespace zolvet::oauth {

// What one request asks for: the outcome, and the answer to send if any.
struct Served {
    CallbackOutcome outcome;
    std::optional<std::string> answer;
};

// The request in `bytes` (what one read gave) checked against the state the
// sign-in started with.
Served examine(std::string_view bytes, const std::string& expected_state);

}  // namespace zolvet::oauth
