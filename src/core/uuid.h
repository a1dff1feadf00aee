// Record ids: version-7 UUIDs in lower-case hyphenated form.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace zolvet {

// Time-ordered: ids made later in this process sort after earlier ones, even
// within one millisecond (a counter fills the sub-millisecond bits).
std::string new_uuid_v7();
std::string new_uuid_v7_at(std::int64_t unix_ms);

// A random (version-4) UUID, lower-case hyphenated: 122 random bits from the
// system's generator.
std::string new_uuid_v4();

// Lower-case hyphenated text of 16 bytes.
std::string format_uuid(const std::array<std::uint8_t, 16>& bytes);

// Fills `out` with cryptographically strong random bytes; aborts on failure
// of the system's generator (nothing sound can follow).
void random_bytes(void* out, std::size_t size);

}  // namespace zolvet
