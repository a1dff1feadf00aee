// Hexadecimal text of bytes: lower-case out, either case in.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace zolvet {

std::string to_hex(std::span<const std::byte> bytes);
std::string to_hex(std::string_view bytes);

// The decoded bytes, or a description of the fault ("odd number of digits",
// "invalid character 'g' at position 3").
struct HexDecoded {
    bool ok;
    std::string bytes_or_error;
};
HexDecoded try_decode_hex(std::string_view text);

// Lower-case hex of the SHA-256 digest of the bytes.
std::string sha256_hex(std::string_view bytes);

}  // namespace zolvet
