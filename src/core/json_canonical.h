// Byte-exact JSON writers for texts that are hashed, authenticated or
// compared across devices, where the library's own dump() is not fixed
// enough (its float form and its failure on bad UTF-8 may change).
//
// Both writers share one number and string form:
//   - integers in plain decimal, a leading '-' when negative;
//   - other numbers in the shortest decimal text that reads back to the same
//     double: plain up to 16 integer digits (0.5, 100.0, 0.00001), otherwise
//     with an exponent and no '+' or leading zeros (1e21, 1.5e-7);
//     NaN and infinities (which parsed JSON never holds) as null;
//   - strings with '"' and '\' escaped, U+0008/09/0A/0C/0D as \b \t \n \f \r,
//     every other byte below 0x20 as \u00xx (lower-case hex), and all other
//     bytes (including '/', 0x7F and UTF-8 sequences) copied unchanged.
//
// write_canonical_json sorts object members by the UTF-8 bytes of their keys
// (unsigned, a prefix first) at every depth; write_compact_json keeps the
// stored member order. Neither adds any white space and neither can fail.
//
// Out is std::string or SecretText (core/wiping_allocator.h); use SecretText
// for plaintexts so that every growth step wipes the old block.
#pragma once

#include <string>

#include "core/json.h"
#include "core/wiping_allocator.h"

namespace zolvet {

template <class Out>
void write_canonical_json(const Json& value, Out& out);
template <class Out>
void write_compact_json(const Json& value, Out& out);

// Convenience forms returning a fresh std::string.
std::string canonical_json(const Json& value);
std::string compact_json(const Json& value);

extern template void write_canonical_json(const Json&, std::string&);
extern template void write_canonical_json(const Json&, SecretText&);
extern template void write_compact_json(const Json&, std::string&);
extern template void write_compact_json(const Json&, SecretText&);

}  // namespace zolvet
