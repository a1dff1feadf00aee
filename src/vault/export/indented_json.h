// The indented text of an export document and of its envelope: two blanks
// per level, ": " after a key, "[]" and "{}" for empty containers, no final
// line break, UTF-8 as is with only the escapes JSON requires. The text is
// built in a buffer whose blocks are wiped, since the document holds every
// secret of the vault. Pure; any thread.
#pragma once

#include <stdexcept>

#include "core/json.h"
#include "core/wiping_allocator.h"

namespace zolvet::vault {

// A value the writer cannot write (a string that is not UTF-8).
class JsonWriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

WipedString write_indented_json(const Json& value);

}  // namespace zolvet::vault
