#include "core/connection_string_pattern.h"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace zolvet {

const re2::RE2& connection_string_pattern() {
    static const re2::RE2* pattern = [] {
        // RE2's \s is ASCII only; user, password and host stop at any Unicode
        // white space, so the class is written out.
        const std::string ws = R"(\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";
        const std::string text = "(?i)([a-z][a-z0-9+.-]*://)([^/" + ws + ":@]+):([^/" + ws + "]+)@([^/" + ws +
                                 "@]*)([/?#]|$)";
        auto* re = new re2::RE2(text, re2::RE2::Quiet);
        if (!re->ok()) {
            std::fputs("connection-string pattern compiles\n", stderr);
            std::abort();
        }
        return re;
    }();
    return *pattern;
}

}  // namespace zolvet
