// Turns a byte stream read in chunks into text without splitting a UTF-8
// character across two chunks. Used by the terminal readers.
#pragma once

#include <string>
#include <string_view>

namespace zolvet::terminal {

// The text of `carry` + `chunk`, holding back (into `carry`, at most 3 bytes)
// an incomplete sequence at the end; invalid sequences become U+FFFD.
std::string utf8_carry_split(std::string& carry, std::string_view chunk);

// The held-back bytes as text (an incomplete sequence is one U+FFFD); empties
// the carry.
std::string utf8_carry_flush(std::string& carry);

}  // namespace zolvet::terminal
