// Command arguments that carry secrets (master passphrases, recovery words)
// are decoded straight into SecretText, a buffer wiped when it is freed.
#pragma once

#include "core/wiping_allocator.h"
#include "lib/args.h"

namespace zolvet::lib {

template <>
struct ArgDecoder<SecretText> {
    static SecretText decode(const Json& v) {
        if (!v.is_string()) invalid_type(v, "a string");
        const auto& text = v.get_ref<const std::string&>();
        return SecretText(text.begin(), text.end());
    }
};

}  // namespace zolvet::lib
