/*
 * Builds UUIDs from OpenSSL's random bytes and prints them as text. A version-7 id takes its first
 * 48 bits from a millisecond time and 12 more from a counter, both kept in statics that all
 * callers share under one mutex.
 */
#include "core/uuid.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/clock.h"

namespace zolvet {

void random_bytes(void* out, std::size_t size) {
    if (size == 0) return;
    if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(size)) != 1) {
        std::fputs("random generator failed\n", stderr);
        std::abort();
    }
}

std::string format_uuid(const std::array<std::uint8_t, 16>& b) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[b[i] >> 4]);
        out.push_back(kHex[b[i] & 0xF]);
    }
    return out;
}

std::string new_uuid_v4() {
    std::array<std::uint8_t, 16> b{};
    random_bytes(b.data(), b.size());
    // The top four bits of byte 6 hold the version and the top two of byte 8 the variant, so they
    // overwrite random ones.
    b[6] = static_cast<std::uint8_t>(0x40 | (b[6] & 0x0F));
    b[8] = static_cast<std::uint8_t>(0x80 | (b[8] & 0x3F));
    return format_uuid(b);
}

std::string new_uuid_v7_at(std::int64_t unix_ms) {
    // 12-bit counter in rand_a keeps ids of one millisecond in creation order;
    // a counter overflow borrows the next millisecond.
    static std::mutex mu;
    static std::int64_t last_ms = -1;
    static std::uint16_t counter = 0;
    std::array<std::uint8_t, 16> b{};
    random_bytes(b.data(), b.size());
    std::uint64_t ms;
    std::uint16_t seq;
    {
        std::lock_guard<std::mutex> lock(mu);
        // A clock that stands still or steps back keeps last_ms and counts on, so the order holds.
        if (unix_ms <= last_ms) {
            if (++counter > 0x0FFF) {
                counter = 0;
                ++last_ms;
            }
        } else {
            last_ms = unix_ms;
            // The mask keeps the start at 1023 or below, which leaves at least 3072 more ids
            // before the counter passes 4095.
            counter = static_cast<std::uint16_t>((b[6] << 4 | b[7] >> 4) & 0x3FF);  // random start, room to grow
        }
        ms = static_cast<std::uint64_t>(last_ms < 0 ? 0 : last_ms);
        seq = counter;
    }
    // Highest byte first, so that the text sorts by time.
    for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
    b[6] = static_cast<std::uint8_t>(0x70 | ((seq >> 8) & 0x0F));
    b[7] = static_cast<std::uint8_t>(seq & 0xFF);
    b[8] = static_cast<std::uint8_t>(0x80 | (b[8] & 0x3F));
    return format_uuid(b);
}

std::string new_uuid_v7() { return new_uuid_v7_at(now_ms()); }

}  // namespace zolvet
