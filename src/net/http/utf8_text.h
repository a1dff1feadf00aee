// UTF-8 for bodies that arrive in pieces: decoding of the part of a buffer
// that is complete so far (every maximal invalid subsequence becomes one
// U+FFFD, as zolvet::utf8_lossy does for a whole text), and a validator that
// is fed a body piece by piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zolvet::http {

// Appends to `out` everything at the start of `bytes` that can be decoded now
// (invalid parts replaced) and answers how many bytes that consumed. It stops
// before a sequence that the end of `bytes` cuts off but that later bytes
// could still complete (at most 3 bytes stay).
std::size_t utf8_decode_available(std::string_view bytes, std::string& out);

// Validity of a byte stream fed in pieces of any size.
class Utf8Validator {
public:
    void feed(std::string_view bytes);
    // True when everything fed so far is valid UTF-8 and no sequence is open.
    bool valid() const { return !invalid_ && need_ == 0; }
    bool failed() const { return invalid_; }

private:
    bool invalid_ = false;
    int need_ = 0;  // continuation bytes still expected
    std::uint8_t low_ = 0x80;
    std::uint8_t high_ = 0xBF;  // range of the next continuation byte
};

}  // namespace zolvet::http
