// Runs a guard and answers its refusal text, or "" when it accepted.
#pragma once

#include <string>

#include "core/error.h"

namespace zolvet::fs_guard {

template <class F>
std::string refusal_of(F&& guard) {
    try {
        guard();
    } catch (const Error& e) {
        return e.text();
    }
    return "";
}

}  // namespace zolvet::fs_guard
