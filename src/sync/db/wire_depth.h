// How deep a JSON value may nest on the sync wire. A record's fields are
// accepted from a call, queued, pushed, and given back to every other device
// in a pull reply, each with its own wrappers around them; the one bound
// below is what the deepest of those replies can still read, and the
// queueing side checks it, so a record one device queues never stops
// another device's pull.
#pragma once

#include <cstddef>

#include <fmt/format.h>

#include "core/error.h"
#include "core/json.h"

namespace zolvet::sync {

// The deepest nesting a reply body (and a free document) may have.
inline constexpr std::size_t kWireMaxDepth = 127;

// Levels around a record's fields in a pull reply: the reply, its list of
// changes, the change, whose "data" member holds the fields.
inline constexpr std::size_t kLevelsAroundRecordFields = 3;

// The deepest a record's fields may nest, the fields object itself counted.
inline constexpr std::size_t kRecordFieldsMaxDepth = kWireMaxDepth - kLevelsAroundRecordFields;

// Whether `value` nests deeper than `levels` (a scalar is 0 levels, [] is 1).
inline bool nests_deeper_than(const Json& value, std::size_t levels) {
    if (!value.is_structured()) return false;
    if (levels == 0) return true;
    for (const auto& child : value) {
        if (nests_deeper_than(child, levels - 1)) return true;
    }
    return false;
}

// Refuses, before it is queued, a record whose data (the fields a pull reply
// carries under "data") nests deeper than kRecordFieldsMaxDepth: a reply
// that carried it could not be read, and the scope's pull would stop on
// every other device. Every queue of records calls this one check.
inline void refuse_too_deep_record_data(const Json& data) {
    if (nests_deeper_than(data, kRecordFieldsMaxDepth)) {
        throw Error(fmt::format("too_deep: the record's data nests deeper than {} levels", kRecordFieldsMaxDepth));
    }
}

}  // namespace zolvet::sync
