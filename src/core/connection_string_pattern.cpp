#include "core/connection_string_pattern.h"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>

namespace zolvet {

const re2::RE2& connection_string_pattern() {
    static const re2::RE2* pattern = [] {
        auto* re = new re2::RE2(R"((?i)([a-z][a-z0-9+.-]*://)([^/\s:@]+):([^/\s]+)@([^/\s@]*)([/?#]|$))",
                                re2::RE2::Quiet);
        if (!re->ok()) {
            std::fputs("connection-string pattern compiles\n", stderr);
            std::abort();
        }
        return re;
    }();
    return *pattern;
}

}  // namespace zolvet
