// The argument kind of a path on this machine. Every command argument that
// names a local file or folder is read as lib::LocalPath, so that a path
// holding a NUL byte (one file to us, another to the system) is refused by
// the argument reader before any command sees it, with the path guards'
// text "path must not contain a NUL character".
#pragma once

#include <string>

#include "core/nul_path.h"
#include "lib/args.h"

namespace zolvet::lib {

// A string like any other once read.
struct LocalPath : std::string {
    explicit LocalPath(std::string text) : std::string(std::move(text)) {}
};

template <>
struct ArgDecoder<LocalPath> {
    static LocalPath decode(const Json& v) {
        if (!v.is_string()) invalid_type(v, "a string");
        const std::string& text = v.get_ref<const std::string&>();
        refuse_nul_in_path(text);
        return LocalPath(text);
    }
};

}  // namespace zolvet::lib
