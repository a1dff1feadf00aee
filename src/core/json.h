// JSON helpers shared by every subsystem. Values keep their key order
// (nlohmann::ordered_json); equality and the canonical forms live here so
// that no subsystem grows its own.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/wiping_allocator.h"

namespace zolvet {

using Json = nlohmann::ordered_json;

struct StrictLimits {
    std::size_t max_depth = 128;
    // Reads an integer beyond the 64-bit range as a floating-point value (as
    // a JavaScript writer means it) instead of refusing the text; the
    // reader of typed members then refuses it where an integer is wanted.
    bool wide_integers_as_floats = false;
};

// For values stored as a peer sent them (a synced record's data, kept as
// the cloud's text): a number beyond 64 bits there reads as a floating-point
// value rather than making the whole value unreadable.
inline constexpr StrictLimits kStoredValueLimits{.max_depth = 128, .wide_integers_as_floats = true};

// Thrown by parse_strict; what() describes the fault in plain words.
class JsonParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses a complete JSON text and refuses what the lenient parser would let
// through silently: duplicate object keys, nesting deeper than the limit,
// integers outside the 64-bit range (they would turn into doubles), and
// anything after the value.
Json parse_strict(std::string_view text, StrictLimits limits = {});

// Like parse_strict, but answers nullopt instead of throwing.
std::optional<Json> try_parse_strict(std::string_view text, StrictLimits limits = {});

// A value that arrived with a call, read as the sender's JavaScript wrote
// it: an integer beyond 64 bits is a floating-point value. Nesting deeper
// than the limit (counting the `enclosing_levels` the value sits in) and
// invalid text still throw JsonParseError, whose what() then carries none
// of the text read. A member given twice does not throw: `duplicate` names
// the first one, so the caller can refuse the value in its own words.
struct RequestJson {
    Json value;
    std::optional<std::string> duplicate;
};
RequestJson parse_request_json(std::string_view text, std::size_t enclosing_levels = 0);

// A reader's error as it may appear in an answer or a log: the library's
// message without its "[json.exception...] " tag and without the "; last
// read: ..." excerpt, which would repeat what was read (a passphrase, a
// token) there.
std::string request_reader_text(std::string_view message);

// Structural equality that ignores the order of object members and keeps the
// kinds of numbers apart: 1 and 1.0 differ, 1 (signed) and 1 (unsigned) match.
bool json_equal(const Json& a, const Json& b);

// The compact text: no blanks, members in stored order, UTF-8 as is.
std::string to_compact(const Json& value);
// The same text in a string whose blocks are wiped as it grows and when it
// is released: for answers that may carry a secret.
WipedString to_compact_wiped(const Json& value);
// Overwrites every string value in the tree with zeros and empties it
// (member names stay), before a tree that held secrets is released.
void wipe_json_strings(Json& value);

// Appends the escape the JSON writer uses for `c`, a quote, a backslash or a
// control character.
void append_json_escape(std::string& out, unsigned char c);

// The JSON reader's words for a value's kind, as used in decoding errors:
// "null", "a boolean", "a string", "a map", "a sequence", "an integer", "a float".
std::string describe_json_kind(const Json& value);

}  // namespace zolvet
